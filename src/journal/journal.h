// The reliability journal: six append-only files in "reliability", the
// primitives that append to and read them, and the pending rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "journal/state.h"
#include "server/link.h"

namespace tc::journal {

// Appends `text` and a line feed as one write on an append handle,
// creating the folder ("failed to create journal dir {}") and the file
// ("failed to open journal {}"). A write failure is the plain OS error.
// When the file ends in a torn line (no final line feed), a line feed is put
// first, so that the torn line cannot swallow this one.
[[nodiscard]] Result<void> append_line(const std::filesystem::path& path, std::string_view text);
// The same with the value's compact JSON text as the line.
[[nodiscard]] Result<void> append_json_line(const std::filesystem::path& path, const Json& value);
// Calls `on_line` with each of the file's lines in file order that can be
// JSON: split at line feeds, one carriage return before the line feed
// removed, a last line without line feed included; a line holding a NUL byte
// is left out (and never held whole). With `holding` given, only the lines
// that hold one of its texts (a search costs less than a look at each line).
// Reads a slice at a time. A missing file has no lines; fails only when the
// file exists but cannot be read ("failed to read journal {}"), after the
// lines read before the failure.
[[nodiscard]] Result<void> for_each_line(const std::filesystem::path& path,
                                         const std::function<void(std::string_view)>& on_line,
                                         std::span<const std::string_view> holding = {});
// The values of the file's lines in file order. A missing file is empty; a
// line that is not valid UTF-8 or not JSON is skipped alone. Fails only when
// the file exists but cannot be read ("failed to read journal {}").
[[nodiscard]] Result<std::vector<Json>> read_jsonl(const std::filesystem::path& path);

// {connector_command_id, task_id, status, at} to "commands.jsonl".
[[nodiscard]] Result<void> record_command_status(const std::filesystem::path& commands_path, const std::string& connector_command_id,
                                   std::int64_t task_id, const std::string& status);

// Appends the trimmed, non-empty ids to "acks.log" / "command-ack-acks.log";
// the number appended, or the first append's error. An id that holds a line
// break is skipped: written out it would acknowledge other ids.
[[nodiscard]] Result<std::size_t> ack_events(const JournalState& state, const std::vector<std::string>& event_ids);
[[nodiscard]] Result<std::size_t> ack_command_acks(const JournalState& state, const std::vector<std::string>& ack_ids);

// Records whose text id is not acknowledged, in file order. These never fail:
// an unreadable file leaves what was last read from it. Each call reads only
// what was appended since the previous call for the same files.
std::vector<Json> pending_events(const JournalState& state);
std::vector<Json> pending_command_acks(const JournalState& state);
std::vector<Json> pending_events(const JournalPaths& paths);
std::vector<Json> pending_command_acks(const JournalPaths& paths);
// A pending record's line (without a final "\r") and its id.
struct PendingLine {
  std::string id;
  std::string text;
};
// The pending events' lines that `take` accepts (by event id), in file order,
// read as pending_events does. `take` runs under the index's lock: it must not wait.
std::vector<PendingLine> pending_event_lines(const JournalState& state,
                                                             const std::function<bool(std::string_view id)>& take);

// A start takes what the companion index files say of the journal after a
// quick look at samples of it; this reads the rest, once a process, and when
// the journal differs reads it whole again, so that what it holds pending is
// replayed. True when it did. Slow on a big journal: run it beside the connection.
bool verify_journal_indexes(const JournalPaths& paths);

// One more than the largest non-negative integer `seq` in "events.jsonl", or
// 1; 0 when that is already 18446744073709551615 and no number is left.
std::uint64_t next_event_seq(const JournalPaths& paths);

// Status of the command's latest record that has a text status, or none.
std::optional<std::string> latest_command_status(const std::vector<Json>& records,
                                                 const std::string& connector_command_id);
// How many of a task's writeback errors its next prompt repeats.
inline constexpr std::size_t kRecentWritebackErrors = 3;
// At most the last kRecentWritebackErrors writeback error records of the
// task, oldest first.
std::vector<Json> recent_writeback_errors(const std::filesystem::path& path, std::int64_t task_id);
// Text ack ids of the records matching the filters that are given.
std::vector<std::string> matching_ack_ids(const std::vector<Json>& records, std::optional<std::int64_t> task_id,
                                          const std::optional<std::string>& connector_command_id);
// Text event ids of the records of the task (all records without a task id).
std::vector<std::string> task_event_ids(const std::vector<Json>& records, std::optional<std::int64_t> task_id);

// {event_id, task_id, event_type, status, connector_command_id}
Json event_summary(const Json& record);
// {ack_id, task_id, connector_command_id, status, reason}
Json command_ack_summary(const Json& record);

}  // namespace tc::journal
