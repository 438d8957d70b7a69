#include "journal/journal.h"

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

bool task_matches(const Json& record, std::optional<std::int64_t> task_id) {
  if (!task_id) return true;
  if (!record.is_object()) return false;
  auto it = record.find("task_id");
  if (it == record.end()) return false;
  auto id = json_i64(*it);
  return id && *id == *task_id;
}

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

Result<std::vector<Json>> read_jsonl(const std::filesystem::path& path) {
  std::vector<Json> values;
  // Nothing there (or nothing that can be looked at) reads as empty.
  auto there = platform::file_info(path);
  if (!there || !*there) return values;
  auto file = platform::File::open_read(path);
  if (!file) return fail(std::move(file).error().context("failed to read journal " + path_text(path)));
  auto text = file->read_all();
  if (!text) return fail(std::move(text).error().context("failed to read journal " + path_text(path)));
  std::string_view rest(*text);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not JSON (invalid UTF-8 included) is skipped alone.
    if (auto value = parse_json(line)) values.push_back(std::move(*value));
  }
  return values;
}

Result<void> record_command_status(const std::filesystem::path& commands_path, const std::string& connector_command_id,
                                   std::int64_t task_id, const std::string& status) {
  Json record = Json::object();
  record["connector_command_id"] = connector_command_id;
  record["task_id"] = task_id;
  record["status"] = status;
  record["at"] = now_rfc3339_record();
  return append_json_line(commands_path, record);
}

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

bool verify_journal_indexes(const JournalPaths& paths) {
  const bool events = detail::pending_index(paths.events, paths.acks, "event_id")->verify();
  const bool acks = detail::pending_index(paths.command_acks, paths.command_ack_acks, "ack_id")->verify();
  return events || acks;
}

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
    if (auto status = json_string_at(record, "status")) answer = std::move(status);
  }
  return answer;
}

std::vector<Json> recent_writeback_errors(const std::filesystem::path& path, std::int64_t task_id) {
  auto records = read_jsonl(path);
  std::vector<Json> matching;
  if (!records) return matching;
  for (auto& record : *records)
    if (task_matches(record, task_id)) matching.push_back(std::move(record));
  if (matching.size() > kRecentWritebackErrors)
    matching.erase(matching.begin(), matching.end() - static_cast<std::ptrdiff_t>(kRecentWritebackErrors));
  return matching;
}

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
  summary["connector_command_id"] = member_or_null(member_or_null(record, "payload"), "connector_command_id");
  return summary;
}

Json command_ack_summary(const Json& record) {
  Json summary = Json::object();
  for (const char* key : {"ack_id", "task_id", "connector_command_id", "status", "reason"})
    summary[key] = member_or_null(record, key);
  return summary;
}

}  // namespace tc::journal
