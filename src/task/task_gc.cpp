/*
 * Applies the server's clean-up messages to the journal and to the tasks' local state. Each
 * handler gathers the ids of acknowledgements, and where it covers them of events, drops those
 * records and then removes session locks. The two task handlers also cancel the task's running
 * commands, and fall back to the pending records when the message lists no ids. The journal.sync
 * answer takes only what it lists, then opens the gate and starts the replay, in that order.
 */
#include "task/task_gc.h"

#include <set>

#include "common/json.h"
#include "common/trace.h"
#include "journal/command_ack.h"
#include "journal/journal.h"
#include "journal/sync.h"
#include "task/command_registry.h"
#include "task/connector_state.h"
#include "task/task_session.h"

namespace tc::task {
namespace {

// The text elements of an array member, in order; none when absent or not an array.
std::vector<std::string> text_list(const Json& message, const char* key) {
  // Elements that are not text are skipped. The handlers take an empty result as "no ids given",
  // so an empty list and an absent one lead to the same fallback.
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
  // Items without a text under the key are skipped, so the result can be shorter than the array.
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
  // Three cases: absent gives no id and malformed false, a valid number gives the id, and a
  // refused value gives no id with malformed true.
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

// What ending a task's local work did: commands cancelled, locks removed (0 or 1).
struct LocalEnd {
  std::size_t cancelled = 0;
  std::size_t lock_gc = 0;
};

// Cancels the task's running commands and removes its session lock; nothing
// without a task id.
[[nodiscard]] Result<LocalEnd> end_task_locally(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                                ConnectorState& state, std::optional<std::int64_t> task_id,
                                                const char* reason) {
  LocalEnd end;
  if (!task_id) return end;
  // The commands are cancelled before the lock goes. If removing the lock fails, the error is
  // returned but the cancels stand.
  end.cancelled = cancel_task_commands(state, *task_id).size();
  TC_ASSIGN(bool removed, remove_task_session_lock(config_path, config, *task_id, reason));
  end.lock_gc = removed ? 1 : 0;
  return end;
}

}  // namespace

Result<void> apply_journal_sync_result(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                       ConnectorState& state, const server::ConnectorLink& link, journal::JournalSyncGate& gate,
                                       const Json& message) {
  std::vector<std::string> ack_ids = item_texts(message, "command_gc", "ack_id");
  std::vector<std::string> event_ids = item_texts(message, "event_gc", "event_id");
  // A set, so that several commands of one task remove its lock once: items with task ids 5, 5 and
  // 9 give two removals. Items without a usable task_id still have their ack_id dropped.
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
  // The records are dropped before the replay below, which would otherwise send again what the
  // server has just confirmed. An error on the way returns before the gate is answered.
  TC_ASSIGN(std::size_t command_gc, journal::ack_command_acks(state, ack_ids));
  TC_ASSIGN(std::size_t event_gc, journal::ack_events(state, event_ids));
  std::size_t lock_gc = 0;
  for (std::int64_t task_id : task_ids) {
    TC_ASSIGN(bool removed, remove_task_session_lock(config_path, config, task_id, "journal_sync_command_gc"));
    // Counts locks really removed; a task that had none adds nothing.
    if (removed) ++lock_gc;
  }
  write_connector_trace("-", "journal_sync_applied",
                        "command_gc=" + std::to_string(command_gc) + " event_gc=" + std::to_string(event_gc) +
                            " lock_gc=" + std::to_string(lock_gc));
  gate.answer();
  journal::replay_journal(link, state);
  return {};
}

Result<void> handle_task_gc(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                            ConnectorState& state, const Json& message) {
  TaskIdField task = task_id_field(message);
  // Ignored with success rather than an error, because an error from a handler ends the
  // connection.
  if (task.malformed) {
    write_connector_trace("-", "task_gc_ignored", "reason=malformed_task_id");
    return {};
  }
  std::vector<std::string> ack_ids = text_list(message, "ack_ids");
  // No command id is given to the match, so the acknowledgements of all the task's commands are
  // taken.
  if (ack_ids.empty()) ack_ids = journal::matching_ack_ids(journal::pending_command_acks(state), task.id, std::nullopt);
  std::vector<std::string> event_ids = text_list(message, "event_ids");
  // Each list falls back on its own: a message with ack_ids but no event_ids drops the named
  // acknowledgements and all pending events the task id selects.
  if (event_ids.empty()) event_ids = journal::task_event_ids(journal::pending_events(state), task.id);
  TC_ASSIGN(std::size_t acked, journal::ack_command_acks(state, ack_ids));
  TC_ASSIGN(std::size_t events, journal::ack_events(state, event_ids));
  // Last, so a failed journal write above returns before a command is cancelled or a lock removed.
  TC_ASSIGN(LocalEnd end, end_task_locally(config_path, config, state, task.id, "task_gc"));
  write_connector_trace("-", "task_gc_applied",
                        "ack_ids=" + std::to_string(acked) + " event_ids=" + std::to_string(events) +
                            " cancelled_active=" + std::to_string(end.cancelled) + " lock_gc=" + std::to_string(end.lock_gc));
  return {};
}

// The narrower sibling of handle_task_gc: it leaves events alone, and its fallback also matches
// the message's connector_command_id when there is one.
Result<void> handle_task_command_gc(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                    ConnectorState& state, const Json& message) {
  TaskIdField task = task_id_field(message);
  if (task.malformed) {
    write_connector_trace("-", "task_command_gc_ignored", "reason=malformed_task_id");
    return {};
  }
  std::vector<std::string> ack_ids = text_list(message, "ack_ids");
  if (ack_ids.empty())
    ack_ids = journal::matching_ack_ids(journal::pending_command_acks(state), task.id, json_string_at(message, "connector_command_id"));
  TC_ASSIGN(std::size_t acked, journal::ack_command_acks(state, ack_ids));
  // This step goes by task, not by command: it cancels the task's running commands and removes the
  // task's lock, whichever command the message names.
  TC_ASSIGN(LocalEnd end, end_task_locally(config_path, config, state, task.id, "task_command_gc"));
  write_connector_trace("-", "task_command_gc_applied",
                        "ack_ids=" + std::to_string(acked) + " cancelled_active=" + std::to_string(end.cancelled) +
                            " lock_gc=" + std::to_string(end.lock_gc));
  return {};
}

}  // namespace tc::task
