/*
 * Tests the journal's files from both sides: appending lines, and reading back records, pending
 * items, sequence numbers and summaries. The main method is comparison: whole_read_pending and
 * whole_read_next_seq work out the answer from the full files, and the code under test must agree.
 * RandomHistory drives this by changing the files in random steps, while the companion file tests
 * start new PendingIndex objects over the same files to stand for restarts. Files are often
 * changed behind the journal's back with write_file, append_raw and replace_file, because the
 * journal has to notice that.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>

#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "journal/journal.h"
#include "journal/pending_index.h"
#include "platform/files.h"
#include "support/harness.h"

namespace tc {
using namespace tc::journal;
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Another program's rename over a journal file; on Windows the journal's
// open handle makes std::filesystem::rename fail, as it would for any program.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return platform::rename_file(from, to);
}

// Adds the bytes as they are, with no line feed and not through the journal, so a test can leave a
// line unfinished.
void append_raw(const std::filesystem::path& p, const std::string& bytes) {
  std::string old = std::filesystem::exists(p) ? read_file(p) : "";
  write_file(p, old + bytes);
}

std::vector<std::string> ids_of(const std::vector<Json>& records, const char* key = "event_id") {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(json_string_at(r, key).value_or("?"));
  return out;
}

// What a reader of both whole files gets, line by line.
std::vector<Json> whole_read_pending(const std::filesystem::path& records, const std::filesystem::path& acks,
                                     const char* key) {
  std::set<std::string> acked;
  std::string text = std::filesystem::exists(acks) ? read_file(acks) : "";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    // Acknowledged ids are trimmed, records' ids are not: a record with id " e5" stays pending,
    // since the line " e5" acknowledges e5.
    if (is_valid_utf8(line) && !trim_unicode(line).empty()) acked.insert(std::string(trim_unicode(line)));
    start = nl + 1;
  }
  std::vector<Json> out;
  auto all = read_jsonl(records).value();
  for (auto& r : all) {
    auto id = json_string_at(r, key);
    if (id && !acked.count(*id)) out.push_back(r);
  }
  return out;
}

TEST(JournalAppend, OneLinePerRecordCompactAndFoldersMade) {
  TempDir dir;
  auto path = dir / "a/b/reliability/events.jsonl";
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = "é\n";
  ASSERT_TRUE(append_json_line(path, v));
  ASSERT_TRUE(append_line(path, "plain"));
  // z stays ahead of a, so members keep the order in which they were set, and the line feed inside
  // the text is escaped, which keeps the record on one line.
  EXPECT_EQ(read_file(path), "{\"z\":1,\"a\":\"é\\n\"}\nplain\n");
}

TEST(JournalAppend, TornLastLineDoesNotSwallowTheNextRecord) {
  TempDir dir;
  auto path = dir / "events.jsonl";
  write_file(path, "{\"event_id\":\"a\"}\n{\"event_id\":\"to");  // a crash mid-write
  ASSERT_TRUE(append_json_line(path, Json{{"event_id", "b"}}));
  // The append has to end the torn line first; that line is then bad on its own and gets skipped,
  // while b stays readable.
  EXPECT_EQ(ids_of(read_jsonl(path).value()), (std::vector<std::string>{"a", "b"}));
}

// Journal files stay open between appends; what happens to them meanwhile
// must not send a line into a removed file or into another writer's torn line.
TEST(JournalAppend, AFileChangedUnderneathIsFollowed) {
  TempDir dir;
  auto path = dir / "reliability/acks.log";
  ASSERT_TRUE(append_line(path, "a"));
  append_raw(path, "tor");  // another writer, cut off mid-line
  ASSERT_TRUE(append_line(path, "b"));
  EXPECT_EQ(read_file(path), "a\ntor\nb\n");
  write_file(dir / "other", "x\n");
  ASSERT_TRUE(replace_file(dir / "other", path));
  ASSERT_TRUE(append_line(path, "d"));
  EXPECT_EQ(read_file(path), "x\nd\n");
}

TEST(JournalAppend, FailuresCarryTheirContext) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto r = append_line(dir / "file/sub/acks.log", "id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "failed to create journal dir " + path_text(dir / "file/sub"));

  auto dirpath = append_line(dir.path(), "x");  // a folder is no journal
  ASSERT_FALSE(dirpath);
  EXPECT_TRUE(dirpath.error().plain().starts_with("failed to open journal "));
}

TEST(JournalRead, BadLinesAreSkippedAlone) {
  TempDir dir;
  auto path = dir / "events.jsonl";
  EXPECT_TRUE(read_jsonl(path).value().empty());  // missing file
  write_file(path,
             "{\"n\":1}\n"
             "\n"
             "{\n"
             "{\"n\":2}{\"n\":3}\n"
             "{\"n\":4}\r\n"
             "{\"n\":\"\xff\xfe\"}\n"
             "  [5]  \n"
             "\"text\"\n"
             "{\"n\":1e400}\n"
             "{\"n\":6}");
  auto values = read_jsonl(path).value();
  // Five of the ten lines survive. Two records on one line drop both, and 1e400 is beyond a
  // double. A carriage return, outer spaces and a missing last line feed do no harm, and values
  // that are not objects are returned too, so callers have to expect them.
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0]["n"], 1);
  EXPECT_EQ(values[1]["n"], 4);
  EXPECT_EQ(values[2], Json::array({5}));
  EXPECT_EQ(values[3], "text");
  EXPECT_EQ(values[4]["n"], 6);
}

TEST(JournalPending, RuleTable) {
  TempDir dir;
  auto paths = journal_paths(dir / "reliability");
  // No acks.log: every record with a text id is pending; no events.jsonl: none.
  EXPECT_TRUE(pending_events(paths).empty());
  write_file(paths.events,
             "{\"event_id\":\"e1\",\"task_id\":1}\n"
             "{\"task_id\":1}\n"                      // no id
             "{\"event_id\":7,\"task_id\":1}\n"        // numeric id
             "{\"event_id\":\"e2\",\"task_id\":2}\n"
             "{\"event_id\":\"E3\",\"task_id\":2}\n"   // ids are case-sensitive
             "{\"event_id\":\"e4\"} {\"x\":1}\n"       // two records on one line
             "{\"event_id\":\"e2\",\"task_id\":2}\n"   // twice in the file
             "{\"event_id\":\" e5\"}\n"                // the record's own id is not trimmed
             "{\"event_id\":\"e6\",\"event_id\":9}\n"  // the last member wins
             "{\"event_id\":\"\xc3\x28\"}\n");         // invalid UTF-8 line
  // e2 appears twice because pending records are listed per line, not per id. e6 is missing since
  // its last event_id is the number 9.
  EXPECT_EQ(ids_of(pending_events(paths)), (std::vector<std::string>{"e1", "e2", "E3", "e2", " e5"}));
  // Only e1 is cleared: blanks and the carriage return around it are trimmed, e3 differs from E3
  // in case, and " e5" is trimmed to e5, which is not the record's id.
  write_file(paths.acks, "  e1 \r\n   \n\xff\xfe\ne3\n e5\n");
  EXPECT_EQ(ids_of(pending_events(paths)), (std::vector<std::string>{"e2", "E3", "e2", " e5"}));
  ASSERT_TRUE(append_line(paths.acks, "e2"));
  EXPECT_EQ(ids_of(pending_events(paths)), (std::vector<std::string>{"E3", " e5"}));
  // A duplicate appended after its acknowledgement is not pending either.
  ASSERT_TRUE(append_json_line(paths.events, Json{{"event_id", "e1"}}));
  EXPECT_EQ(ids_of(pending_events(paths)), (std::vector<std::string>{"E3", " e5"}));
}

// A journal's life in random steps: records, acknowledgements, bad and
// unfinished lines, files replaced, removed, shrunk and rewritten in place.
class RandomHistory {
 public:
  // The seed is fixed, so a failing step comes back on the next run. The small pool makes ids
  // repeat and acknowledgements hit; every third id is short, such as id-3, and the others have
  // the 36 characters of a UUID.
  explicit RandomHistory(JournalPaths paths, unsigned seed = 20240611) : paths_(std::move(paths)), rng_(seed) {
    for (int i = 0; i < 40; ++i)
      pool_.push_back(i % 3 ? "0b8e7c1e-6c1f-4d55-9a3a-3f3c1c2f7e" + std::to_string(10 + i) : "id-" + std::to_string(i));
  }
  // Gives 0 to n - 1; n must be above 0, as it is the divisor.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  // One step; returns its kind.
  int step() {
    const auto& paths = paths_;
    // Of 100 values, 40 append a record, 25 an acknowledgement, 7 a bad or odd line and 8 an
    // unfinished one; 11 shorten, remove or rewrite a file. From 91 on nothing changes, so readers
    // are also asked about untouched files.
    int op = pick(100);
    const std::string& id = pool_[static_cast<std::size_t>(pick(static_cast<int>(pool_.size())))];
    if (op < 40) {
      Json e = Json::object();
      e["type"] = "task.event";
      e["event_id"] = id;
      e["seq"] = ++seq_;
      e["task_id"] = pick(3);
      EXPECT_TRUE(append_json_line(paths.events, e));
    } else if (op < 65) {
      // The prefixes include a no-break space, and about one line in four ends in a carriage
      // return; after trimming, the line still names the id.
      std::string line = std::vector<std::string>{"", " ", "\t", "\u00a0"}[static_cast<std::size_t>(pick(4))] + id +
                         (pick(4) == 0 ? "\r" : "");
      EXPECT_TRUE(append_line(paths.acks, line));
    } else if (op < 72) {
      EXPECT_TRUE(append_line(pick(2) ? paths.events : paths.acks,
                              std::vector<std::string>{"{", "\xff", "", "{\"event_id\":5}", "[1]"}[static_cast<std::size_t>(pick(5))]));
    } else if (op < 80) {
      // An unfinished last line: half a record, a whole record, or half an ack.
      if (pick(3) == 0)
        append_raw(paths.acks, id.substr(0, static_cast<std::size_t>(pick(static_cast<int>(id.size()) + 1))));
      else
        append_raw(paths.events, pick(2) ? "{\"event_id\":\"" + id + "\",\"seq\":" + std::to_string(++seq_) + "}"
                                         : "{\"event_id\":\"" + id.substr(0, 5));
    } else if (op < 84) {
      // The file is replaced by a shorter one (someone cleaned up).
      auto& target = pick(2) ? paths.events : paths.acks;
      std::string text = std::filesystem::exists(target) ? read_file(target) : "";
      // Cuts after a line feed at or before a random position: "a\nbb\n" with position 3 finds the
      // one at 1 and keeps "a\n". With none found the file becomes empty.
      std::size_t keep = text.empty() ? 0 : text.rfind('\n', static_cast<std::size_t>(pick(static_cast<int>(text.size()))));
      auto tmp = target;
      tmp += ".tmp";
      write_file(tmp, keep == std::string::npos ? "" : text.substr(0, keep + 1));
      EXPECT_TRUE(replace_file(tmp, target));
    } else if (op < 86) {
      std::filesystem::remove(pick(2) ? paths.events : paths.acks);
    } else if (op < 88) {
      if (std::filesystem::exists(paths.events)) std::filesystem::resize_file(paths.events, 0);  // same file, shrunk
    } else if (op < 91 && std::filesystem::exists(paths.events)) {
      // Same file rewritten in place, not shorter: its last line replaced.
      std::string text = read_file(paths.events);
      // Searching from size() - 2 steps over the final line feed and finds the one before the last
      // line; for "a\nbb\n" that is position 1, so head is "a\n".
      std::size_t cut = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
      std::string head = cut == std::string::npos ? "" : text.substr(0, cut + 1);
      // The padding brings head and line to at least the old size plus 3, and the closing adds 3
      // more bytes, so the file grows by 6 or more and its size looks like that of an ordinary
      // append.
      std::string line = "{\"event_id\":\"" + id + "\",\"seq\":" + std::to_string(++seq_) + ",\"pad\":\"";
      while (head.size() + line.size() < text.size() + 3) line += 'x';
      write_file(paths.events, head + line + "\"}\n");
    }
    return op;
  }

 private:
  JournalPaths paths_;
  std::mt19937 rng_;
  std::vector<std::string> pool_;
  std::uint64_t seq_ = 0;
};

// Only unsigned whole numbers in a record's own seq count. No such record gives 1, and a highest
// value of 18446744073709551615 wraps to 0.
std::uint64_t whole_read_next_seq(const std::filesystem::path& events) {
  std::uint64_t max_seq = 0;
  auto all = read_jsonl(events).value();
  for (auto& r : all)
    if (r.is_object() && r.contains("seq") && r["seq"].is_number_unsigned())
      max_seq = std::max(max_seq, r["seq"].get<std::uint64_t>());
  return max_seq + 1;
}

TEST(JournalPending, IncrementalReadsMatchWholeReadsThroughAnyHistory) {
  TempDir dir;
  auto paths = journal_paths(dir / "reliability");
  RandomHistory history(paths);
  for (int step = 0; step < 600; ++step) {
    int op = history.step();
    auto expected = whole_read_pending(paths.events, paths.acks, "event_id");
    ASSERT_EQ(pending_events(paths), expected) << "after step " << step << " op " << op;
    if (step % 50 == 0) {
      ASSERT_EQ(next_event_seq(paths), whole_read_next_seq(paths.events)) << "after step " << step;
    }
  }
}

// The companion file is written every few bytes here, and a new index (a
// restart) often starts from it, sometimes after it was damaged.
TEST(JournalIndexFile, RestartsMatchWholeReadsThroughAnyHistory) {
  using journal::detail::PendingIndex;
  TempDir dir;
  auto paths = journal_paths(dir / "reliability");
  const journal::detail::SnapshotPolicy often{1, 200, 4};
  // Each call makes a new index over the same files, as a restart would; what it can carry over
  // from the one before is what lies on disk.
  auto fresh = [&] { return std::make_shared<PendingIndex>(paths.events, paths.acks, "event_id", often); };
  auto index = fresh();
  RandomHistory history(paths, 77);
  const auto companion = PendingIndex::snapshot_path(paths.events);
  int resumed = 0;
  for (int step = 0; step < 1500; ++step) {
    int op = history.step();
    if (step % 5 == 0) {
      // About one restart in six finds the companion either cut to a random shorter length or with
      // one bit flipped. Picks come from the history's own generator, so the damage repeats with
      // the seed.
      if (std::filesystem::exists(companion) && history.pick(6) == 0) {
        std::string bytes = read_file(companion);
        if (history.pick(2)) bytes.resize(static_cast<std::size_t>(history.pick(static_cast<int>(bytes.size()))));
        else bytes[static_cast<std::size_t>(history.pick(static_cast<int>(bytes.size())))] ^= 0x20;
        write_file(companion, bytes);
      }
      index = fresh();
      ASSERT_EQ(index->max_seq().value_or(0) + 1, whole_read_next_seq(paths.events)) << "after step " << step;
      resumed += index->resumed();
    }
    auto expected = whole_read_pending(paths.events, paths.acks, "event_id");
    ASSERT_EQ(index->pending(), expected) << "after step " << step << " op " << op;
  }
  // There are 300 restarts, one every fifth step. Without this check an index that rebuilt each
  // time would pass, as its answers would be right too.
  EXPECT_GT(resumed, 50);  // the companion file was really used
}

// A companion file that no longer fits the journal is never used; one that
// fits is, also after appends. A change the start's look at samples misses
// is found by verify(), which reads the journal again then.
TEST(JournalIndexFile, StaleDamagedOrForeignCompanionIsRebuilt) {
  using journal::detail::PendingIndex;
  namespace fs = std::filesystem;
  const journal::detail::SnapshotPolicy at_once{1, 1, 1};
  auto uuid = [](int i) {
    // Padding to 12 digits gives each id used here 36 characters, so one can replace another
    // without moving the bytes behind it: uuid(7) ends in 000000100007.
    std::string n = std::to_string(100000 + i);
    return "6f1c0d2e-1b2a-4c3d-8e4f-" + std::string(12 - n.size(), '0') + n;
  };
  // 3000 records, all but a few acknowledged: the keys span many blocks.
  auto build = [&](const fs::path& root, int salt) {
    auto p = journal_paths(root);
    std::string events, acks;
    // Ids are multiples of 7 plus salt, so the journals built with salt 0 and 3 share none. Six
    // records stay pending, those with i = 7, 507, 1007, 1507, 2007 and 2507.
    for (int i = 0; i < 3000; ++i) {
      events += R"({"type":"task.event","event_id":")" + uuid(i * 7 + salt) + R"(","seq":)" + std::to_string(i + 1) + "}\n";
      if (i % 500 != 7) acks += uuid(i * 7 + salt) + "\n";
    }
    acks += "not-a-uuid\n";
    write_file(p.events, events);
    write_file(p.acks, acks);
    PendingIndex(p.events, p.acks, "event_id", at_once).pending();  // writes the companion
    EXPECT_TRUE(fs::exists(PendingIndex::snapshot_path(p.events)));
    return p;
  };
  auto replace_line = [](const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = read_file(file);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    // Opening with in and out does not truncate: the same file is overwritten from the start, and
    // with from and to of equal length its size stays the same.
    std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  // resumes says whether the new index starts from the companion, read_again whether verify() then
  // finds a difference and reads the journal anew.
  struct Case {
    const char* name;
    bool resumes;
    std::function<void(const JournalPaths&, const JournalPaths& other)> change;
    bool read_again = false;
  };
  // Two cases rewrite a record in place. For a pending one the start itself turns the companion
  // down; for an acknowledged one, i = 150, the start still accepts it and only verify() finds the
  // change.
  const std::vector<Case> cases = {
      {"unchanged", true, [](auto&, auto&) {}},
      {"acknowledged record's id rewritten in place between the first samples", true,
       [&](const JournalPaths& p, auto&) { replace_line(p.events, uuid(150 * 7), uuid(900000)); }, true},
      {"appended to both", true,
       [&](const JournalPaths& p, auto&) {
         append_raw(p.events, R"({"event_id":")" + uuid(2) + R"(","seq":9000})" "\n" R"({"event_id":")" + uuid(7) +
                                  R"(","seq":9001})" "\n");  // uuid(7) was acknowledged long ago
         append_raw(p.acks, uuid(7 * 7) + "\n");           // a pending one from before
       }},
      {"companion bit flipped", false,
       [](const JournalPaths& p, auto&) {
         auto c = PendingIndex::snapshot_path(p.events);
         std::string b = read_file(c);
         b[b.size() / 2] ^= 1;
         write_file(c, b);
       }},
      {"companion cut short", false,
       [](const JournalPaths& p, auto&) {
         auto c = PendingIndex::snapshot_path(p.events);
         fs::resize_file(c, fs::file_size(c) - 9);
       }},
      {"companion of another journal", false,
       [](const JournalPaths& p, const JournalPaths& o) {
         write_file(PendingIndex::snapshot_path(p.events), read_file(PendingIndex::snapshot_path(o.events)));
       }},
      {"acknowledgement file rewritten in place", false,
       [&](const JournalPaths& p, auto&) { replace_line(p.acks, uuid(10 * 7) + "\n", std::string(36, ' ') + "\n"); }},
      {"records file replaced by a copy", false,
       [](const JournalPaths& p, auto&) {
         auto tmp = p.events;
         tmp += ".new";
         // The bytes are the same, so the content alone cannot show that the file was replaced.
         fs::copy_file(p.events, tmp);
         EXPECT_TRUE(replace_file(tmp, p.events));
       }},
      {"pending record rewritten in place", false,
       [&](const JournalPaths& p, auto&) { replace_line(p.events, uuid(507 * 7), uuid(508 * 7 + 1)); }},
      {"records file cut short", false,
       [](const JournalPaths& p, auto&) { fs::resize_file(p.events, fs::file_size(p.events) / 2); }},
      {"acknowledgements removed", false, [](const JournalPaths& p, auto&) { fs::remove(p.acks); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto p = build(dir / "a", 0);
    auto other = build(dir / "b", 3);
    c.change(p, other);
    PendingIndex index(p.events, p.acks, "event_id", at_once);
    // verify() comes first so that pending() below shows its outcome: in the one case that reads
    // again, uuid(900000) must now be pending. It returns false where the start has already
    // rebuilt the index.
    EXPECT_EQ(index.verify(), c.read_again) << c.name;
    EXPECT_EQ(index.pending(), whole_read_pending(p.events, p.acks, "event_id")) << c.name;
    EXPECT_EQ(index.max_seq().value_or(0) + 1, whole_read_next_seq(p.events)) << c.name;
    // resumed() tells how the index started and stays true after verify() has read the journal
    // again.
    EXPECT_EQ(index.resumed(), c.resumes) << c.name;
    // What it wrote again serves the next start.
    PendingIndex again(p.events, p.acks, "event_id", at_once);
    EXPECT_EQ(again.pending(), whole_read_pending(p.events, p.acks, "event_id")) << c.name;
    EXPECT_TRUE(again.resumed()) << c.name;
  }
}

TEST(JournalPending, CommandAcknowledgementsUseTheirOwnFiles) {
  TempDir dir;
  auto paths = journal_paths(dir / "reliability");
  write_file(paths.command_acks, "{\"ack_id\":\"a1\",\"task_id\":3}\n{\"ack_id\":\"a2\",\"task_id\":4}\n");
  write_file(paths.acks, "a1\n");  // an event acknowledgement does not count here
  EXPECT_EQ(ids_of(pending_command_acks(paths), "ack_id"), (std::vector<std::string>{"a1", "a2"}));
  write_file(paths.command_ack_acks, "a1\n");
  EXPECT_EQ(ids_of(pending_command_acks(paths), "ack_id"), (std::vector<std::string>{"a2"}));
}

TEST(JournalSeq, NextSequenceNumber) {
  // The highest number counts, not the last: 41 then 7 gives 42. Negative, floating-point and text
  // values are passed over, and so is a seq inside payload.
  struct Case {
    const char* text;
    std::uint64_t next;
  } cases[] = {
      {"", 1},
      {"{\"seq\":41}\n{\"seq\":7}\n", 42},
      {"{\"seq\":-3}\n{\"seq\":5.0}\n{\"seq\":\"9\"}\n{\"x\":1}\n", 1},
      {"{\"seq\":3}\n{\"seq\":18446744073709551614}\n", 18446744073709551615ull},
      {"{\"seq\":18446744073709551615}\n{\"seq\":3}\n", 0},  // none left
      {"{\"payload\":{\"seq\":99},\"seq\":2}\n", 3},
      {"{\"seq\":10}\n{\"seq\":11}", 12},  // a last line without line feed counts
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto paths = journal_paths(dir.path());
    // Empty text makes no file, so the first case asks about a missing one.
    if (*c.text) write_file(paths.events, c.text);
    EXPECT_EQ(next_event_seq(paths), c.next) << c.text;
  }
}

TEST(JournalRecords, CommandStatusAndAcknowledgementIds) {
  TempDir dir;
  auto paths = journal_paths(dir / "reliability");
  ASSERT_TRUE(record_command_status(paths.commands, "cmd-1", -5, "running"));
  auto records = read_jsonl(paths.commands).value();
  ASSERT_EQ(records.size(), 1u);
  auto line = read_file(paths.commands);
  // Pins the member order and a UTC time whose fraction is absent or has 3, 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"connector_command_id":"cmd-1","task_id":-5,"status":"running","at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\}\n)")))
      << line;

  JournalState state(paths, "run", 1);
  // Blank ids are dropped, and so is "x\ny", which would make two lines. " a " and "a" are both
  // written, so the count of 3 is lines, not different ids; the wide space before b is trimmed.
  auto n = ack_events(state, {"", "  ", " a ", "a", "x\ny", "\u3000b"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(read_file(paths.acks), "a\na\nb\n");
  EXPECT_EQ(*ack_command_acks(state, {"c1"}), 1u);
  EXPECT_EQ(read_file(paths.command_ack_acks), "c1\n");
}

TEST(JournalReaders, StatusErrorsAndFilters) {
  auto rec = [](const char* text) { return Json::parse(text); };
  std::vector<Json> statuses{rec(R"({"connector_command_id":"c","status":"running"})"),
                             rec(R"({"connector_command_id":"c","status":"completed"})"),
                             rec(R"({"connector_command_id":"c","status":null})"),
                             rec(R"({"connector_command_id":"d","status":"failed"})")};
  // The null status comes last for c but is no text, so completed stands.
  EXPECT_EQ(latest_command_status(statuses, "c"), "completed");
  EXPECT_EQ(latest_command_status(statuses, "x"), std::nullopt);

  TempDir dir;
  auto wb = dir / "writeback-errors.jsonl";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(append_json_line(wb, Json{{"task_id", 7}, {"n", i}}));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(append_json_line(wb, Json{{"task_id", 8}, {"n", i}}));
  ASSERT_TRUE(append_json_line(wb, Json{{"task_id", "7"}, {"n", 99}}));
  // The last three for task 7 come back, oldest first: n = 2, 3, 4. The record with the text "7"
  // is not counted, or n = 99 would be among them.
  auto recent = recent_writeback_errors(wb, 7);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0]["n"], 2);
  EXPECT_EQ(recent[2]["n"], 4);
  EXPECT_TRUE(recent_writeback_errors(dir / "missing", 7).empty());

  std::vector<Json> acks{rec(R"({"ack_id":"a","task_id":12,"connector_command_id":"c1"})"),
                         rec(R"({"ack_id":"b","task_id":12})"),
                         rec(R"({"ack_id":"c","task_id":12.0,"connector_command_id":"c1"})"),
                         rec(R"({"ack_id":5,"task_id":12})"),
                         rec(R"({"ack_id":"d","task_id":9223372036854775808,"connector_command_id":"c1"})")};
  // nullopt means no filter, yet the record with the numeric ack_id is still left out.
  EXPECT_EQ(matching_ack_ids(acks, std::nullopt, std::nullopt), (std::vector<std::string>{"a", "b", "c", "d"}));
  // 12.0 and 9223372036854775808, one past the largest signed 64-bit value, do not match a task
  // number, so c and d are found only without that filter.
  EXPECT_EQ(matching_ack_ids(acks, 12, std::nullopt), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(matching_ack_ids(acks, std::nullopt, std::string("c1")), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(matching_ack_ids(acks, 12, std::string("c1")), (std::vector<std::string>{"a"}));
  std::vector<Json> events{rec(R"({"event_id":"e1","task_id":1})"), rec(R"({"event_id":"e2","task_id":2})"),
                           rec(R"({"task_id":1})")};
  EXPECT_EQ(task_event_ids(events, 1), (std::vector<std::string>{"e1"}));
  EXPECT_EQ(task_event_ids(events, std::nullopt), (std::vector<std::string>{"e1", "e2"}));
}

TEST(JournalSummaries, MissingValuesAreNull) {
  auto full = Json::parse(
      R"({"type":"task.event","event_id":"e","seq":1,"task_id":3,"event_type":"run","payload":{"connector_command_id":"c"},"status":"running"})");
  EXPECT_EQ(dump_compact(event_summary(full)),
            R"({"event_id":"e","task_id":3,"event_type":"run","status":"running","connector_command_id":"c"})");
  // payload is text here, so looking for the command id inside it must give null rather than fail.
  EXPECT_EQ(dump_compact(event_summary(Json::parse(R"({"event_id":"e","payload":"text"})"))),
            R"({"event_id":"e","task_id":null,"event_type":null,"status":null,"connector_command_id":null})");
  auto ack = Json::parse(
      R"({"ack_id":"a","task_id":3,"connector_command_id":"c","status":"running","created_at":"t"})");
  EXPECT_EQ(dump_compact(command_ack_summary(ack)),
            R"({"ack_id":"a","task_id":3,"connector_command_id":"c","status":"running","reason":null})");
}

}  // namespace
}  // namespace tc
