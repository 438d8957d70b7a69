/*
 * Connects one running command to the journal, the server link and the command registry: events go
 * out under its task id, and cancellation is looked up by its command id. track_process and
 * untrack_process form a pair around the runtime process, sharing tag_ between them.
 */
#include "task/run_sink.h"

#include "common/log.h"
#include "task/runtime_records.h"
#include "task/task_event.h"

namespace tc {

Result<void> TaskRunSink::emit(const char* event_type, Json payload, const std::optional<std::string>& status) {
  return emit_task_event(link_, *state_, task_id_, event_type, std::move(payload), status);
}

bool TaskRunSink::cancelled() const { return state_->command_registry.is_cancel_requested(command_id_); }

namespace {
std::filesystem::path records_of(const ConnectorState& state) {
  return runtime_records_path(state.events_path.parent_path());
}
}  // namespace

void TaskRunSink::track_process(std::uint32_t pid, const std::string& tag) {
  // Recorded before anything else, so a connector killed from here on
  // leaves a trace its next start can follow.
  if (!tag.empty()) {
    auto recorded = record_runtime_started(records_of(*state_), tag, pid);
    // A failed record is only reported; the run goes on, and the registry can still cancel it.
    if (!recorded) write_stderr_line("failed to record runtime process: " + recorded.error().plain());
    tag_ = tag;
  }
  state_->command_registry.record_process(command_id_, pid);
}

void TaskRunSink::untrack_process() {
  state_->command_registry.unregister_command_process(command_id_);
  // Taking the tag out while using it means a repeated call writes no second end record.
  if (!tag_.empty()) (void)record_runtime_ended(records_of(*state_), std::exchange(tag_, {}));
}

std::shared_ptr<RunSink> make_task_run_sink(server::ConnectorLink link, std::shared_ptr<ConnectorState> state,
                                            std::int64_t task_id, std::string command_id) {
  return std::make_shared<TaskRunSink>(std::move(link), std::move(state), task_id, std::move(command_id));
}

}  // namespace tc
