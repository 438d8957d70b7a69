// `run` over a journal with companion index files, as a user starts it: the
// built binary against the fake workbench.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <fstream>

#include "common/crypto.h"
#include "common/json.h"
#include "journal/state.h"
#include "journal_start_fixture.h"
#include "platform/files.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"

namespace tc {
namespace {

namespace fs = std::filesystem;

using journal_start::Home;
using journal_start::expect_frame;

// The 340 padding characters give the journal its bulk: over 2400 lines they alone come to 816,000
// bytes. The id is spliced in unescaped, so it must hold nothing that JSON would escape.
std::string event_line(const std::string& id, int seq) {
  return R"({"type":"task.event","event_id":")" + id + R"(","run_id":"r","seq":)" + std::to_string(seq) +
         R"(,"task_id":9,"event_type":"run","payload":{"content":")" + std::string(340, 'x') +
         R"(","connector_command_id":"c-9"},"status":"running"})";
}

// Takes no sequence number, so callers wrap it in a lambda that drops the one write_records
// passes.
std::string command_ack_line(const std::string& id) {
  return R"({"ack_id":")" + id + R"(","task_id":9,"connector_command_id":"c-9","status":"running","reason":")" +
         std::string(340, 'y') + R"("})";
}

// Records (1.1 MB, so that an index is written) all acknowledged but one
// line, which `records` leaves to the caller: the line at `at`.
void write_records(const fs::path& records, const fs::path& acks, std::string (*line)(const std::string&, int),
                   const std::string& at_line, std::size_t at) {
  std::string text, acked;
  for (std::size_t i = 0; i < 2400; ++i) {
    // An `at` of 2400 is never reached by the loop, so `at_line` is then unused and every line
    // written is acknowledged. With 1200, the caller's line becomes the 1201st, and its id is left
    // out of the acknowledgements.
    if (i == at) {
      text += at_line + "\n";
      continue;
    }
    std::string id = uuid_v4();
    text += line(id, static_cast<int>(i + 1)) + "\n";
    acked += id + "\n";
  }
  test::write_file(records, text);
  test::write_file(acks, acked);
}

// Opening for both reading and writing keeps the existing content, where writing alone would
// truncate it. Binary mode makes `offset` a plain byte position. The file keeps its size as long
// as the bytes end within it.
void overwrite_at(const fs::path& file, std::size_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A journal changed behind its index, where the quick look at the start
// cannot see it, still has what it holds pending replayed.
TEST(JournalIndexStart, AJournalChangedBehindTheIndexIsReplayedFromTheJournal) {
  enum class Change { InPlace, Repaired, Rewritten };
  struct Case {
    const char* name;
    // Picks which of the two journals is changed; the other is only filled.
    bool command_acks;
    Change change;
  } cases[] = {
      {"an event id overwritten in place", false, Change::InPlace},
      {"an invalid line repaired in place", false, Change::Repaired},
      {"a file deleted and written again at the same size", false, Change::Rewritten},
      {"a command acknowledgement's id overwritten in place", true, Change::InPlace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeWorkbench fake;
    Home home(fake);
    const fs::path records = c.command_acks ? home.paths.command_acks : home.paths.events;
    const fs::path acks = c.command_acks ? home.paths.command_ack_acks : home.paths.acks;
    // The unary plus turns the lambda into a plain function pointer, the type that write_records
    // takes and that event_line decays to.
    auto line = c.command_acks ? +[](const std::string& id, int) { return command_ack_line(id); } : event_line;
    const std::string acked = uuid_v4(), fresh = uuid_v4();
    // The repaired case carries the fresh id from the start, hidden in a line that does not parse.
    // The others start with the acknowledged id and get the fresh one later.
    std::string middle = line(c.change == Change::Repaired ? fresh : acked, 1201);
    if (c.change == Change::Repaired) middle[0] = 'x';  // not JSON until repaired
    write_records(records, acks, line, middle, 1200);
    if (c.change != Change::Repaired) {
      // With this id acknowledged too, the first run finds nothing pending in this journal. The
      // fresh id is never acknowledged, so the change alone makes the line pending.
      std::ofstream(acks, std::ios::app) << acked << "\n";
    }
    // Both journals, so that both indexes are there.
    if (!c.command_acks) write_records(home.paths.command_acks, home.paths.command_ack_acks,
                                       +[](const std::string& id, int) { return command_ack_line(id); }, "", 2400);
    else write_records(home.paths.events, home.paths.acks, event_line, "", 2400);

    // This run leaves behind the index that the change below makes out of date.
    auto first = home.run(fake, Json::array({expect_frame("\"journal.sync\"")}));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // The suffix is appended to a temporary copy, so `records` still names the journal.
    ASSERT_TRUE(fs::exists(fs::path(records) += ".index"));

    const std::string text = test::read_file(records);
    const std::size_t at = text.find(c.change == Change::Repaired ? fresh : acked);
    ASSERT_NE(at, std::string::npos);
    if (c.change == Change::Repaired) {
      // The search back from the id finds the newline ending the previous line; one past it is the
      // 'x' that replaced the opening brace. Writing that single byte makes the line valid JSON.
      overwrite_at(records, text.rfind('\n', at) + 1, "{");
    } else if (c.change == Change::InPlace) {
      // Both ids are UUIDs of equal length, so no later line moves and the size stays the same.
      overwrite_at(records, at, fresh);
    } else {
      std::string changed = text;
      changed.replace(at, fresh.size(), fresh);
      fs::remove(records);
      test::write_file(records, changed);
    }

    // An index still taken at its word would know nothing of the fresh id, and the expected frame
    // would not come.
    auto second = home.run(fake, Json::array({expect_frame("\"" + fresh + "\"")}));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_FALSE(home.expectations_failed()) << test::read_file(home.ws_log);
  }
}

TEST(JournalIndexStart, ANamedPipeAtTheIndexPathDoesNotHoldTheStartBack) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows makes no named pipe at a path of the file system";
#else
  test::FakeWorkbench fake;
  Home home(fake);
  const std::string id = uuid_v4();
  test::write_file(home.paths.events, event_line(id, 1) + "\n");
  const fs::path index = fs::path(home.paths.events) += ".index";
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here. A
  // start that simply opened this path would hang before replaying the event.
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
  auto r = home.run(fake, Json::array({expect_frame(id)}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(home.expectations_failed()) << test::read_file(home.ws_log);
#endif
}

// What a killed index write left behind goes; what a live writer holds stays.
TEST(JournalIndexStart, LeftoversOfKilledIndexWritesAreRemoved) {
  test::FakeWorkbench fake;
  Home home(fake);
  test::write_file(home.paths.events, event_line(uuid_v4(), 1) + "\n");
  const fs::path dir = home.paths.events.parent_path();
  const fs::path stale[] = {dir / "events.jsonl.index.tmp-4242-0a1b2c3d", dir / "command-acks.jsonl.index.tmp-7-ffffffff"};
  // Each is spared for a different reason: the first has a well-formed name but is locked during
  // the run, the second ends in something that is not hexadecimal, and the third does not carry an
  // index's name.
  const fs::path kept[] = {dir / ("events.jsonl.index.tmp-" + std::to_string(platform::current_process_id()) + "-deadbeef"),
                           dir / "events.jsonl.index.tmp-1-not-hex", dir / "other.tmp-1-ab"};
  for (const auto& p : stale) test::write_file(p, "half an index");
  for (const auto& p : kept) test::write_file(p, "x");
  // The lock has to be taken before the connector starts and kept until it has exited, since it is
  // all that sets this file apart from the stale ones.
  auto held = platform::File::open_read(kept[0]);
  ASSERT_TRUE(held) << held.error().full();
  auto locked = held->lock();  // as a writer holds its own
  ASSERT_TRUE(locked && *locked);

  auto r = home.run(fake, Json::array({expect_frame("\"journal.sync\"")}));
  *held = platform::File();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace tc
