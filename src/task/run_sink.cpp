#include "task/run_sink.h"

#include "task/task_event.h"

namespace tc {

Result<void> TaskRunSink::emit(const char* event_type, Json payload, const std::optional<std::string>& status) {
  return emit_task_event(link_, *state_, task_id_, event_type, std::move(payload), status);
}

bool TaskRunSink::cancelled() const { return state_->command_registry.is_cancel_requested(command_id_); }

void TaskRunSink::track_process(std::uint32_t pid) { state_->command_registry.record_process(command_id_, pid); }

void TaskRunSink::untrack_process() { state_->command_registry.unregister_command_process(command_id_); }

std::shared_ptr<RunSink> make_task_run_sink(ConnectorLink link, std::shared_ptr<ConnectorState> state,
                                            std::int64_t task_id, std::string command_id) {
  return std::make_shared<TaskRunSink>(std::move(link), std::move(state), task_id, std::move(command_id));
}

}  // namespace tc
