#include "journal/sync.h"

#include <set>
#include <thread>

#include "common/log.h"
#include "common/time.h"
#include "journal/command_ack.h"
#include "journal/journal.h"
#include "journal/outbox.h"
#include "server/trace.h"
#include "task/command_registry.h"
#include "task/task_session.h"

namespace tc {
namespace {

const OutboxRoad kReplayedEventRoad{"", "", "task.event replay paused after websocket send failure: "};

// The text elements of an array member, in order; none when absent or not an array.
std::vector<std::string> text_list(const Json& message, const char* key) {
  std::vector<std::string> out;
  if (!message.is_object()) return out;
  auto it = message.find(key);
  if (it == message.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The text `key` of every object item of an array member.
std::vector<std::string> item_texts(const Json& message, const char* list, const char* key) {
  std::vector<std::string> out;
  if (!message.is_object()) return out;
  auto it = message.find(list);
  if (it == message.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (auto text = json_string_at(item, key)) out.push_back(std::move(*text));
  return out;
}

// Absent: no task. Present but not a signed 64-bit integer: malformed, and the
// message must not be read as "every task".
struct TaskIdField {
  std::optional<std::int64_t> id;
  bool malformed = false;
};
TaskIdField task_id_field(const Json& message) {
  TaskIdField field;
  if (!message.is_object()) return field;
  auto it = message.find("task_id");
  if (it == message.end()) return field;
  field.id = json_i64(*it);
  field.malformed = !field.id;
  return field;
}

}  // namespace

Json build_journal_sync(const ConnectorState& state) {
  Json events = Json::array();
  for (const auto& record : pending_events(state)) events.push_back(event_summary(record));
  Json acks = Json::array();
  for (const auto& record : pending_command_acks(state)) acks.push_back(command_ack_summary(record));
  Json message = Json::object();
  message["type"] = "journal.sync";
  message["events"] = std::move(events);
  message["command_acks"] = std::move(acks);
  return message;
}

void replay_journal(const ConnectorLink& link, ConnectorState& state, std::chrono::milliseconds period) {
  if (state.send_failed()) return;
  state.in_flight->begin_pass();
  for (auto& record : pending_events(state)) {
    // Still waiting in the queue, or sent on this connection less than a
    // period ago: its acknowledgement may well be on the way.
    auto id = json_string_at(record, "event_id");
    const auto now = std::chrono::steady_clock::now();
    if (id && !state.in_flight->claim(*id, now, period)) continue;
    if (!outbox_queue(link, state, kReplayedEventRoad, dump_compact(record), std::nullopt, now, id)) break;
  }
  for (auto& record : pending_command_acks(state)) {
    Json message = Json::object();
    message["type"] = "task.command.ack";
    if (record.is_object())
      for (auto it = record.begin(); it != record.end(); ++it) message[it.key()] = it.value();
    std::string command_id = json_string_at(record, "connector_command_id").value_or("");
    std::string status = json_string_at(record, "status").value_or("");
    send_command_ack(link, state, std::move(message), command_id, status);
  }
}

void run_journal_replay_loop(const ConnectorLink& link, const std::atomic<bool>& running, JournalSyncGate& gate,
                             ConnectorState& state, std::chrono::milliseconds period) {
  try {
    while (running.load()) {
      std::this_thread::sleep_for(period);
      if (!running.load()) return;
      if (!gate.is_answered()) {
        if (std::chrono::steady_clock::now() < gate.deadline) continue;
        if (gate.answer()) write_stderr_line("journal.sync timed out; falling back to local replay");
      }
      replay_journal(link, state, period);
    }
  } catch (const std::exception& e) {
    write_stderr_line(std::string("journal replay stopped: ") + e.what());
  } catch (...) {
    write_stderr_line("journal replay stopped");
  }
}

Result<void> apply_journal_sync_result(const std::filesystem::path& config_path, const ConnectorConfig& config,
                                       ConnectorState& state, const ConnectorLink& link, JournalSyncGate& gate,
                                       const Json& message) {
  std::vector<std::string> ack_ids = item_texts(message, "command_gc", "ack_id");
  std::vector<std::string> event_ids = item_texts(message, "event_gc", "event_id");
  std::set<std::int64_t> task_ids;
  if (message.is_object()) {
    auto it = message.find("command_gc");
    if (it != message.end() && it->is_array())
      for (const auto& item : *it)
        if (item.is_object()) {
          auto task = item.find("task_id");
          if (task != item.end())
            if (auto id = json_i64(*task)) task_ids.insert(*id);
        }
  }
  TC_ASSIGN(std::size_t command_gc, ack_command_acks(state, ack_ids));
  TC_ASSIGN(std::size_t event_gc, ack_events(state, event_ids));
  std::size_t lock_gc = 0;
  for (std::int64_t task_id : task_ids) {
    TC_ASSIGN(bool removed, remove_task_session_lock(config_path, config, task_id, "journal_sync_command_gc"));
    if (removed) ++lock_gc;
  }
  write_connector_trace("-", "journal_sync_applied",
                        "command_gc=" + std::to_string(command_gc) + " event_gc=" + std::to_string(event_gc) +
                            " lock_gc=" + std::to_string(lock_gc));
  gate.answer();
  replay_journal(link, state);
  return {};
}

Result<void> handle_task_event_ack(ConnectorState& state, const Json& message) {
  if (!message.is_object()) return {};
  auto wb = message.find("writeback_error");
  if (wb != message.end()) {
    auto copy = [&](const char* key) {
      auto it = message.find(key);
      return it == message.end() ? Json(nullptr) : *it;
    };
    Json record = Json::object();
    record["type"] = "writeback_error_ack";
    record["task_id"] = copy("task_id");
    record["event_id"] = copy("event_id");
    record["writeback_error"] = *wb;
    record["received_at"] = now_rfc3339_record();
    TC_TRY(append_json_line(state.writeback_errors_path, record));
    std::int64_t task_id = 0;
    if (auto it = message.find("task_id"); it != message.end()) task_id = json_i64(*it).value_or(0);
    write_connector_trace("-", "task_event_ack_writeback_error",
                          "task_id=" + std::to_string(task_id) +
                              " event_id=" + json_string_at(message, "event_id").value_or("-") +
                              " writeback_error=" + dump_compact(*wb));
  }
  if (auto id = json_string_at(message, "event_id")) {
    // A line break would turn one id into several lines of acks.log.
    if (id->find_first_of("\r\n") == std::string::npos) TC_TRY(append_line(state.acks_path, *id));
    state.in_flight->acknowledged(*id);
  }
  return {};
}

Result<void> handle_command_ack_ack(ConnectorState& state, const Json& message) {
  if (auto id = json_string_at(message, "ack_id"))
    if (id->find_first_of("\r\n") == std::string::npos) TC_TRY(append_line(state.command_ack_acks_path, *id));
  return {};
}

Result<void> handle_task_gc(const std::filesystem::path& config_path, const ConnectorConfig& config,
                            ConnectorState& state, const Json& message) {
  TaskIdField task = task_id_field(message);
  if (task.malformed) {
    write_connector_trace("-", "task_gc_ignored", "reason=malformed_task_id");
    return {};
  }
  std::vector<std::string> ack_ids = text_list(message, "ack_ids");
  if (ack_ids.empty()) ack_ids = matching_ack_ids(pending_command_acks(state), task.id, std::nullopt);
  std::vector<std::string> event_ids = text_list(message, "event_ids");
  if (event_ids.empty()) event_ids = task_event_ids(pending_events(state), task.id);
  TC_ASSIGN(std::size_t acked, ack_command_acks(state, ack_ids));
  TC_ASSIGN(std::size_t events, ack_events(state, event_ids));
  std::size_t cancelled = 0, lock_gc = 0;
  if (task.id) {
    cancelled = cancel_task_commands(state, *task.id).size();
    TC_ASSIGN(bool removed, remove_task_session_lock(config_path, config, *task.id, "task_gc"));
    lock_gc = removed ? 1 : 0;
  }
  write_connector_trace("-", "task_gc_applied",
                        "ack_ids=" + std::to_string(acked) + " event_ids=" + std::to_string(events) +
                            " cancelled_active=" + std::to_string(cancelled) + " lock_gc=" + std::to_string(lock_gc));
  return {};
}

Result<void> handle_task_command_gc(const std::filesystem::path& config_path, const ConnectorConfig& config,
                                    ConnectorState& state, const Json& message) {
  TaskIdField task = task_id_field(message);
  if (task.malformed) {
    write_connector_trace("-", "task_command_gc_ignored", "reason=malformed_task_id");
    return {};
  }
  std::vector<std::string> ack_ids = text_list(message, "ack_ids");
  if (ack_ids.empty())
    ack_ids = matching_ack_ids(pending_command_acks(state), task.id, json_string_at(message, "connector_command_id"));
  TC_ASSIGN(std::size_t acked, ack_command_acks(state, ack_ids));
  std::size_t cancelled = 0, lock_gc = 0;
  if (task.id) {
    cancelled = cancel_task_commands(state, *task.id).size();
    TC_ASSIGN(bool removed, remove_task_session_lock(config_path, config, *task.id, "task_command_gc"));
    lock_gc = removed ? 1 : 0;
  }
  write_connector_trace("-", "task_command_gc_applied",
                        "ack_ids=" + std::to_string(acked) + " cancelled_active=" + std::to_string(cancelled) +
                            " lock_gc=" + std::to_string(lock_gc));
  return {};
}

}  // namespace tc
