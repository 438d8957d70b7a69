/*
 * Keeps a line-by-line record of started and ended runtimes, and closes commands whose run was cut
 * short. A start line without a later end line for the same tag marks a runtime that
 * end_recorded_runtimes must look for and kill. The closing functions all go through
 * close_command, which journals the failure, then emits the event, then acknowledges the command.
 * They differ in where the commands come from: the in-memory unsettled list or the journal's
 * running entries.
 */
#include "task/runtime_records.h"

#include <map>
#include <set>
#include <vector>

#include "common/log.h"
#include "journal/command_ack.h"
#include "journal/command_status.h"
#include "journal/journal.h"
#include "platform/process_tree.h"
#include "runtime/adapters/payloads.h"
#include "runtime/adapters/runtime_child.h"
#include "task/task_event.h"

namespace tc::task {

Result<void> record_runtime_started(const std::filesystem::path& records, const std::string& tag, std::uint32_t pid) {
  std::error_code ec;
  // The error code is not examined: if the folder cannot be made, the append below is what reports
  // the trouble.
  std::filesystem::create_directories(records.parent_path(), ec);
  Json record = Json::object();
  record["tag"] = tag;
  record["pid"] = pid;
  // Optional, because the process may already be gone. Without a start time the pid is never used
  // for killing later, only the tag is.
  if (auto start = platform::process_start_time(pid)) record["start_time"] = *start;
  return journal::append_json_line(records, record);
}

Result<void> record_runtime_ended(const std::filesystem::path& records, const std::string& tag) {
  Json record = Json::object();
  record["tag"] = tag;
  record["ended"] = true;
  return journal::append_json_line(records, record);
}

// Replays the file in order, so the last line for a tag decides. Start A, start B, end A leaves
// only B, and the result is 1. The result counts tags without an end, not processes killed. An
// unreadable file gives 0 and is left in place.
std::size_t end_recorded_runtimes(const std::filesystem::path& records) {
  auto lines = journal::read_jsonl(records);
  if (!lines) return 0;
  std::map<std::string, Json> running;
  for (auto& line : *lines) {
    auto tag = json_string_at(line, "tag");
    if (!tag) continue;
    if (line.value("ended", false))
      running.erase(*tag);
    else
      running[*tag] = std::move(line);
  }
  for (const auto& [tag, record] : running) {
    // Defaults of 0 and -1 mark an absent or unusable number, and either one rules out the kill by
    // pid below.
    const std::int64_t pid = record.contains("pid") ? json_i64(record["pid"]).value_or(0) : 0;
    const std::int64_t start = record.contains("start_time") ? json_i64(record["start_time"]).value_or(-1) : -1;
    if (pid > 0 && start >= 0) {
      auto now = platform::process_start_time(static_cast<std::uint32_t>(pid));
      // A pid can be reused after its process ends, so an equal start time is required before the
      // tree is killed; otherwise an unrelated process could be hit.
      if (now && static_cast<std::int64_t>(*now) == start)
        (void)platform::kill_process_tree(static_cast<std::uint32_t>(pid));
    }
    // Runs whether or not the pid matched, to find processes that carry the tag in their
    // environment, such as children whose recorded parent has already exited.
    std::size_t killed = platform::kill_processes_with_env(adapters::kRunTagEnv, tag);
    if (killed > 0)
      write_stderr_line("ended " + std::to_string(killed) + " process(es) left by an earlier connector run: tag=" + tag);
  }
  std::error_code ec;
  std::filesystem::remove(records, ec);
  return running.size();
}

ClosingNotice connector_stopped_notice() {
  return {"connector_stopped", "Connector stopped during the task",
          "The connector stopped while this task was running; its local runtime was ended. Send the task again to run it.",
          "connector_stopped"};
}

// The cause appears twice: inside the sentence shown to the user, and alone as the reason sent
// with the acknowledgement.
ClosingNotice journal_failed_notice(const std::string& cause) {
  return {"journal_write_failed", "Connector journal could not be written",
          "The connector could not write its journal, so this task was stopped: " + cause +
              ". Free space or make the connector's configuration folder writable, then send the task again.",
          cause};
}

ClosingNotice start_failed_notice(const std::string& cause) {
  return {"connector_error", "Local execution failed", "The connector could not run this task: " + cause + ".", cause};
}

// The order matters: the failed status is written first, so when the journal cannot be written, no
// event or acknowledgement is sent and the command can be tried again.
Result<void> close_command(const server::ConnectorLink& link, ConnectorState& state, const adapters::RuntimeProvider& in_force,
                           std::int64_t task_id, const std::string& command_id, const ClosingNotice& notice) {
  TC_TRY(journal::record_command_status(state.commands_path, command_id, task_id, "failed"));
  Json payload = adapters::connector_payload({.content = notice.content,
                                              .source = "tessaryn-connector",
                                              .runtime = in_force.text,
                                              .diagnostic_status = notice.diagnostic_status,
                                              .display_kind = adapters::kKindError,
                                              .visibility = adapters::kVisibilityMain,
                                              .title = notice.title});
  TC_TRY(emit_command_event(link, state, task_id, command_id, std::move(payload), std::string("failed")));
  return journal::record_command_ack(link, state, task_id, command_id, "failed", notice.reason);
}

std::size_t close_unsettled_commands(const server::ConnectorLink& link, ConnectorState& state,
                                     const adapters::RuntimeProvider& in_force, std::vector<UnsettledCommand> commands) {
  std::size_t closed = 0;
  for (; closed < commands.size(); ++closed) {
    const UnsettledCommand& c = commands[closed];
    // Stops at the first failure. With three commands and a failure on the second, closed is 1,
    // the first is erased, and the other two are given back in their order.
    if (!close_command(link, state, in_force, c.task_id, c.command_id, journal_failed_notice(c.cause))) break;
    write_stderr_line("closed a task whose end could not be journaled: task_id=" + std::to_string(c.task_id) +
                      " command_id=" + c.command_id);
  }
  commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(closed));
  state.command_registry.unsettled.give_back(std::move(commands));
  return closed;
}

Result<std::size_t> close_interrupted_commands(const server::ConnectorLink& link, ConnectorState& state,
                                               const adapters::RuntimeProvider& in_force, const ClosingNotice& notice) {
  auto running = journal::commands_left_in(state.commands_path, "running");
  // An unreadable command journal counts as nothing to close, not as an error.
  if (!running) return std::size_t{0};
  std::size_t closed = 0;
  for (const auto& c : *running) {
    write_stderr_line("closing a task the connector stopped while it ran: task_id=" + std::to_string(c.task_id) +
                      " command_id=" + c.connector_command_id);
    // A failure ends the loop and returns the error without the count; commands closed before it
    // stay closed.
    TC_TRY(close_command(link, state, in_force, c.task_id, c.connector_command_id, notice));
    ++closed;
  }
  return closed;
}

}  // namespace tc::task
