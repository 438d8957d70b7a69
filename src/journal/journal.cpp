/*
 * Appends lines to the journal's files, reads them back, and answers questions about the records
 * in them. Writers hand a finished line to detail::append_whole_line; the acknowledgement writers
 * then also tell the state's in_flight. Plain reading runs through for_each_line, which feeds
 * slices to a LineReader, and read_jsonl parses the lines that come out. The pending, verify and
 * next-number calls instead ask detail::pending_index, naming a records file, its acknowledgement
 * file and the id member that joins them. The filters and summaries near the end work on parsed
 * records, where a missing member means no match or null.
 */
#include "journal/journal.h"

#include <algorithm>
#include <span>

#include "common/text.h"
#include "common/time.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "journal/open_files.h"
#include "journal/pending_index.h"
#include "platform/files.h"

namespace tc::journal {
namespace {

bool holds_line_break(std::string_view id) { return id.find_first_of("\r\n") != std::string_view::npos; }

// Stops at the first append that fails: the ids before it stay in the file, and the error takes
// the place of the count. A skipped id is neither an error nor counted, so three ids of which one
// is blank give 2.
[[nodiscard]] Result<std::size_t> append_ids(const std::filesystem::path& path, const std::vector<std::string>& ids) {
  std::size_t appended = 0;
  for (const auto& raw : ids) {
    if (!is_valid_utf8(raw)) continue;
    std::string_view id = trim_unicode(raw);
    if (id.empty() || holds_line_break(id)) continue;
    TC_TRY(detail::append_whole_line(path, id));
    ++appended;
  }
  return appended;
}

// Without a task id all records match, even one that is no object. With one, a record whose
// task_id is absent or does not read as an integer does not match.
bool task_matches(const Json& record, std::optional<std::int64_t> task_id) {
  if (!task_id) return true;
  if (!record.is_object()) return false;
  auto it = record.find("task_id");
  if (it == record.end()) return false;
  auto id = json_i64(*it);
  return id && *id == *task_id;
}

// A record that is no object gives null as well, so calls can be nested: a missing outer member
// becomes null, and looking inside that gives null again.
Json member_or_null(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

}  // namespace

Result<void> append_line(const std::filesystem::path& path, std::string_view text) {
  return detail::append_whole_line(path, text);
}

Result<void> append_json_line(const std::filesystem::path& path, const Json& value) {
  return detail::append_whole_line(path, dump_compact(value));
}

namespace {

// The lines of one file, a slice at a time, so that a long history costs no
// memory: only a line longer than a slice is gathered whole, unless a NUL
// byte has ruled it out (the zeros a crash can leave where the file's end
// was). With `holding` given, the whole lines of a slice that hold none of
// its texts are passed over by a search through the slice, never one by one.
class LineReader {
 public:
  // `on_line` is kept by reference and `holding` as a view, so both must outlive the reader.
  LineReader(const std::function<void(std::string_view)>& on_line, std::span<const std::string_view> holding)
      : on_line_(on_line), holding_(holding), next_(holding.size()) {}

  void slice(std::string_view data) {
    // Something is left over from the slice before, so this slice starts in the middle of a line.
    // With slices "ab\ncd" and "ef\n", the first emits "ab" and carries "cd"; the second completes
    // and emits "cdef".
    if (!carry_.empty() || ruled_out_) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) return take(data);
      take(data.substr(0, nl));
      // The joined line has to be searched here, because a text of `holding_` may lie across the
      // border of two slices, where no search of a single slice finds it.
      if (!ruled_out_ && wanted(carry_)) emit(carry_);
      carry_.clear();
      // The line feed ends the ruled-out line, so the next line starts with a clean state.
      ruled_out_ = false;
      data.remove_prefix(nl + 1);
    }
    const std::size_t last = data.rfind('\n');
    // Ends with the slice's last line feed, so the searches for '\n' inside `whole` always find
    // one.
    const std::string_view whole = last == std::string_view::npos ? std::string_view() : data.substr(0, last + 1);
    if (holding_.empty()) {
      for (std::size_t pos = 0, nl; pos < whole.size(); pos = nl + 1) {
        nl = whole.find('\n', pos);
        emit_whole(whole.substr(pos, nl - pos));
      }
    } else {
      lines_holding(whole);
    }
    // The unfinished tail, possibly empty, waits for the next slice or for end().
    take(data.substr(whole.size()));
  }

  // A last line without line feed counts too.
  void end() {
    // A ruled-out last line has nothing in `carry_`, so it is left out here without a check of its
    // own.
    if (!carry_.empty() && wanted(carry_)) emit(carry_);
  }

 private:
  // Each line of `whole` (whole lines, each with its line feed) that holds one of `holding_`.
  void lines_holding(std::string_view whole) {
    // Positions from the previous slice mean nothing in this one, so all of them are found anew.
    for (std::size_t i = 0; i < holding_.size(); ++i) next_[i] = whole.find(holding_[i]);
    for (std::size_t pos = 0; pos < whole.size();) {
      std::size_t hit = std::string_view::npos;
      for (std::size_t i = 0; i < holding_.size(); ++i) {
        // Searches again only for a text whose last hit lies before `pos`. A hit further on still
        // holds, and npos means that the text does not come again in this slice, so no stretch is
        // searched twice for the same text.
        if (next_[i] != std::string_view::npos && next_[i] < pos) next_[i] = whole.find(holding_[i], pos);
        hit = std::min(hit, next_[i]);
      }
      if (hit == std::string_view::npos) return;
      // From the hit back to the start of its line. In "a\nbX\nc\n" with the text "X" the hit is
      // 3, the line feed before it is at 1, so the line starts at 2 and ends at 4, and the search
      // goes on from 5. A hit at 0 has nothing before it, and hit - 1 would wrap.
      const std::size_t before = hit == 0 ? std::string_view::npos : whole.rfind('\n', hit - 1);
      const std::size_t start = before == std::string_view::npos || before < pos ? pos : before + 1;
      const std::size_t nl = whole.find('\n', hit);
      emit_whole(whole.substr(start, nl - start));
      // Going on after the line feed emits a line once, however many of the texts it holds.
      pos = nl + 1;
    }
  }
  bool wanted(std::string_view line) const {
    if (holding_.empty()) return true;
    for (auto text : holding_)
      if (line.find(text) != std::string_view::npos) return true;
    return false;
  }
  // Whole lines inside a slice never pass through take(), so their NUL check is here.
  void emit_whole(std::string_view line) {
    if (line.find('\0') == std::string_view::npos) emit(line);
  }
  void emit(std::string_view line) {
    // Comes after the search and the joining, so a carriage return that ended one slice is removed
    // even when its line feed opened the next.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line_(line);
  }
  void take(std::string_view piece) {
    if (ruled_out_) return;
    if (piece.find('\0') != std::string_view::npos) {
      ruled_out_ = true;
      // A swap with an empty string gives the memory back, which clear() need not do; the rest of
      // the line is then dropped unread by the check above.
      std::string().swap(carry_);
      return;
    }
    carry_.append(piece);
  }

  const std::function<void(std::string_view)>& on_line_;
  const std::span<const std::string_view> holding_;
  std::vector<std::size_t> next_;  // where each of `holding_` is next in the slice
  std::string carry_;
  bool ruled_out_ = false;
};

}  // namespace

// The view given to `on_line` points into the slice or the carried text, both reused afterwards,
// so a callback that keeps a line must copy it.
Result<void> for_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& on_line,
                           std::span<const std::string_view> holding) {
  // Nothing there (or nothing that can be looked at) reads as empty.
  auto there = platform::file_info(path);
  if (!there || !*there) return {};
  auto file = platform::File::open_read(path);
  if (!file) return fail(std::move(file).error().context("failed to read journal " + path_text(path)));
  std::string slice(64 * 1024, '\0');
  LineReader reader(on_line, holding);
  for (;;) {
    auto got = file->read(slice.data(), slice.size());
    if (!got) return fail(std::move(got).error().context("failed to read journal " + path_text(path)));
    if (*got == 0) break;
    reader.slice(std::string_view(slice.data(), *got));
  }
  // Reached only at the end of the file. After a failed read the carried piece is not emitted, as
  // it may be half a line.
  reader.end();
  return {};
}

Result<std::vector<Json>> read_jsonl(const std::filesystem::path& path) {
  std::vector<Json> values;
  // A line that is not JSON (invalid UTF-8 included) is skipped alone.
  TC_TRY(for_each_line(path, [&](std::string_view line) {
    // The callback cannot stop the reading, so a bad line costs just itself and the order of the
    // others stays.
    if (auto value = parse_json(line)) values.push_back(std::move(*value));
  }));
  return values;
}

// Adds a record and changes none: a command's status is replaced by a later line, which is why
// latest_command_status takes the last match.
Result<void> record_command_status(const std::filesystem::path& commands_path, const std::string& connector_command_id,
                                   std::int64_t task_id, const std::string& status) {
  Json record = Json::object();
  record["connector_command_id"] = connector_command_id;
  record["task_id"] = task_id;
  record["status"] = status;
  record["at"] = now_rfc3339_record();
  return append_json_line(commands_path, record);
}

// The append comes first and its result is held until in_flight has been told of the ids, which
// happens whether or not the append succeeded. They are trimmed as append_ids trims them, so both
// sides see the same id.
Result<std::size_t> ack_events(const JournalState& state, const std::vector<std::string>& event_ids) {
  auto appended = append_ids(state.acks_path, event_ids);
  for (const auto& id : event_ids)
    state.in_flight->acknowledged(server::InFlight::Journal::events, trim_unicode(id));
  return appended;
}

Result<std::size_t> ack_command_acks(const JournalState& state, const std::vector<std::string>& ack_ids) {
  auto appended = append_ids(state.command_ack_acks_path, ack_ids);
  for (const auto& id : ack_ids)
    state.in_flight->acknowledged(server::InFlight::Journal::command_acks, trim_unicode(id));
  return appended;
}

std::vector<Json> pending_events(const JournalPaths& paths) {
  return detail::pending_index(paths.events, paths.acks, "event_id")->pending();
}

std::vector<Json> pending_command_acks(const JournalPaths& paths) {
  return detail::pending_index(paths.command_acks, paths.command_ack_acks, "ack_id")->pending();
}

std::vector<PendingLine> pending_event_lines(const JournalState& state,
                                                             const std::function<bool(std::string_view id)>& take) {
  const JournalPaths paths = state.paths();
  return detail::pending_index(paths.events, paths.acks, "event_id")->pending_lines(take);
}

std::vector<Json> pending_events(const JournalState& state) { return pending_events(state.paths()); }
std::vector<Json> pending_command_acks(const JournalState& state) { return pending_command_acks(state.paths()); }

// Both answers are taken before they are combined; a direct `||` would leave the second index
// unverified whenever the first one differed.
bool verify_journal_indexes(const JournalPaths& paths) {
  const bool events = detail::pending_index(paths.events, paths.acks, "event_id")->verify();
  const bool acks = detail::pending_index(paths.command_acks, paths.command_ack_acks, "ack_id")->verify();
  return events || acks;
}

// The index has the largest number from its own reading, so the file is not scanned here. No
// number yet gives 1, a largest of 41 gives 42.
std::uint64_t next_event_seq(const JournalPaths& paths) {
  auto max = detail::pending_index(paths.events, paths.acks, "event_id")->max_seq();
  // After the largest number comes 0: none left.
  return max ? *max + 1 : 1;
}

std::optional<std::string> latest_command_status(const std::vector<Json>& records,
                                                 const std::string& connector_command_id) {
  std::optional<std::string> answer;
  for (const auto& record : records) {
    auto id = json_string_at(record, "connector_command_id");
    if (!id || *id != connector_command_id) continue;
    // A matching record without a text status leaves the earlier answer standing instead of
    // clearing it.
    if (auto status = json_string_at(record, "status")) answer = std::move(status);
  }
  return answer;
}

// A file that cannot be read gives the same empty answer as a missing one; the caller is not told
// of the error.
std::vector<Json> recent_writeback_errors(const std::filesystem::path& path, std::int64_t task_id) {
  auto records = read_jsonl(path);
  std::vector<Json> matching;
  if (!records) return matching;
  for (auto& record : *records)
    if (task_matches(record, task_id)) matching.push_back(std::move(record));
  // Records are in file order, so the oldest are at the front: with five matches and a limit of 3
  // the first two go.
  if (matching.size() > kRecentWritebackErrors)
    matching.erase(matching.begin(), matching.end() - static_cast<std::ptrdiff_t>(kRecentWritebackErrors));
  return matching;
}

// A filter that is not given lets all records through, and given filters must both match.
// Duplicate ids are kept, in record order.
std::vector<std::string> matching_ack_ids(const std::vector<Json>& records, std::optional<std::int64_t> task_id,
                                          const std::optional<std::string>& connector_command_id) {
  std::vector<std::string> ids;
  for (const auto& record : records) {
    if (!task_matches(record, task_id)) continue;
    if (connector_command_id) {
      auto command = json_string_at(record, "connector_command_id");
      if (!command || *command != *connector_command_id) continue;
    }
    if (auto id = json_string_at(record, "ack_id")) ids.push_back(std::move(*id));
  }
  return ids;
}

std::vector<std::string> task_event_ids(const std::vector<Json>& records, std::optional<std::int64_t> task_id) {
  std::vector<std::string> ids;
  for (const auto& record : records) {
    if (!task_matches(record, task_id)) continue;
    if (auto id = json_string_at(record, "event_id")) ids.push_back(std::move(*id));
  }
  return ids;
}

Json event_summary(const Json& record) {
  Json summary = Json::object();
  summary["event_id"] = member_or_null(record, "event_id");
  summary["task_id"] = member_or_null(record, "task_id");
  summary["event_type"] = member_or_null(record, "event_type");
  summary["status"] = member_or_null(record, "status");
  // In an event this id lies inside `payload`, while command_ack_summary below finds it at the top
  // level.
  summary["connector_command_id"] = member_or_null(member_or_null(record, "payload"), "connector_command_id");
  return summary;
}

// All five keys are set, with null for what the record lacks, so a reader need not check whether a
// key is there.
Json command_ack_summary(const Json& record) {
  Json summary = Json::object();
  for (const char* key : {"ack_id", "task_id", "connector_command_id", "status", "reason"})
    summary[key] = member_or_null(record, key);
  return summary;
}

}  // namespace tc::journal
