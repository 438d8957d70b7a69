/*
 * Stops one command in two halves: the first checks the message, marks the command in the
 * registry, releases its pending model calls and acknowledges the request; the second kills the
 * process tree and reports what came of it. MarkedCancel carries the two ids between them, so the
 * second half needs no message. The mark has to come first: it holds even when no process is
 * tracked yet, and a run can look it up. The kill's outcome then decides the stored status, the
 * task event and the last acknowledgement together.
 */
#include "task/task_cancel.h"

#include "common/json.h"
#include "common/log.h"
#include "journal/command_ack.h"
#include "journal/journal.h"
#include "runtime/adapters/payloads.h"
#include "task/connector_state.h"
#include "task/task_event.h"

namespace tc::task {
namespace {

// The pending model calls of the command get a local error and leave the
// registry, and the server hears which ones they were.
void cancel_command_llm_calls(const server::ConnectorLink& link, llm_proxy::PendingLlmRegistry& registry, std::int64_t task_id,
                              const std::string& command_id) {
  std::vector<std::string> request_ids = llm_proxy::release_command_llm_requests(registry, command_id);
  // A command without pending calls sends no llm.cancel, so the server never gets one with an
  // empty list from here.
  if (request_ids.empty()) return;
  SendTrace trace{command_id, "task_id=" + std::to_string(task_id) + " message_type=llm.cancel"};
  (void)server::ws_send_json(link, llm_proxy::llm_cancel_message(task_id, command_id, request_ids), std::move(trace));
  write_stderr_line("task.cancel released pending llm proxy requests: count=" + std::to_string(request_ids.size()) +
                    " command_id=" + command_id);
}

}  // namespace

Json task_cancel_payload(const std::string& command_id, const CancelOutcome& outcome) {
  // kill_error counts only when a process was found. With process_found false, failed is false
  // too, so the title is "Local execution stopped" and the reason "runtime_process_not_tracked".
  bool failed = outcome.process_found && outcome.kill_error;
  std::string content = !outcome.process_found ? "Local execution stop was accepted before a runtime process was tracked."
                        : !failed ? "Local runtime process was stopped."
                                  : "Local execution stop could not be confirmed after retrying process-tree termination.";
  Json p = adapters::connector_payload({.content = std::move(content),
                              .source = "tessaryn-connector",
                              .display_kind = failed ? adapters::kKindError : "task_cancelled",
                              .visibility = adapters::kVisibilityMain,
                              .title = failed ? "Local execution stop failed" : "Local execution stopped",
                              .command_id = command_id});
  if (!outcome.process_found) p["reason"] = "runtime_process_not_tracked";
  // failed is true only when kill_error is set, so its text can be read below.
  if (failed) {
    p["reason"] = "runtime_process_kill_failed";
    p["error"] = *outcome.kill_error;
  }
  return p;
}

Result<MarkedCancel> mark_task_cancel(const server::ConnectorLink& link, ConnectorState& state, const Json& message) {
  std::optional<std::int64_t> task_id;
  if (message.is_object())
    if (auto it = message.find("task_id"); it != message.end()) task_id = json_i64(*it);
  // An absent task_id and one that json_i64 refuses both end here. Both ids are checked before the
  // registry is touched, so a bad message changes nothing.
  if (!task_id) return fail("task.cancel missing task_id");
  auto command_id = json_string_at(message, "connector_command_id");
  if (!command_id) return fail("task.cancel missing connector_command_id");
  MarkedCancel cancel{*task_id, *command_id};

  write_stderr_line("task.cancel received: task_id=" + std::to_string(cancel.task_id) + " command_id=" + cancel.command_id);
  // Marked before the model calls are released: a runtime that sees its call fail then already
  // finds the cancel when it asks the registry.
  state.command_registry.mark_cancelled(cancel.command_id);
  cancel_command_llm_calls(link, *state.pending_llm, cancel.task_id, cancel.command_id);
  // A journal that cannot be written does not keep the runtime from being
  // stopped; its run then answers the server as any failed start does.
  (void)journal::record_command_ack(link, state, cancel.task_id, cancel.command_id, "cancel_requested");
  return cancel;
}

Result<void> finish_task_cancel(const server::ConnectorLink& link, ConnectorState& state, const MarkedCancel& cancel) {
  const std::int64_t task_id = cancel.task_id;
  const std::string& id = cancel.command_id;
  CancelOutcome outcome = state.command_registry.kill_command_process(id);

  std::string pid = std::to_string(outcome.pid);
  std::string status, event_status, ack_status;
  std::optional<std::string> ack_reason;
  if (!outcome.process_found) {
    write_stderr_line("task.cancel marked before runtime process was tracked: command_id=" + id);
    status = event_status = ack_status = "cancelled";
    ack_reason = "runtime_process_not_tracked";
  } else if (!outcome.kill_error) {
    write_stderr_line("task.cancel killed runtime process tree: pid=" + pid + " command_id=" + id);
    status = event_status = ack_status = "cancelled";
  } else {
    write_stderr_line("task.cancel failed to kill runtime process tree: pid=" + pid + " command_id=" + id +
                      " error=" + *outcome.kill_error);
    // The stored status and the acknowledgement say "cancel_failed", while the event uses the
    // plain "failed".
    status = ack_status = "cancel_failed";
    event_status = "failed";
    ack_reason = "runtime_process_kill_failed";
  }
  // Each step returns on failure, so the event goes out only once the status is stored, and the
  // final acknowledgement only after the event was journaled.
  TC_TRY(journal::record_command_status(state.commands_path, id, task_id, status));
  TC_TRY(emit_task_event(link, state, task_id, "run", task_cancel_payload(id, outcome), event_status));
  TC_TRY(journal::record_command_ack(link, state, task_id, id, ack_status, ack_reason));
  return {};
}

Result<void> handle_task_cancel(const server::ConnectorLink& link, ConnectorState& state, const Json& message) {
  TC_ASSIGN(MarkedCancel cancel, mark_task_cancel(link, state, message));
  return finish_task_cancel(link, state, cancel);
}

}  // namespace tc::task
