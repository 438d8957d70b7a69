#include "task/command_registry.h"

#include <thread>

#include "platform/process_tree.h"
#include "server/link.h"
#include "task/connector_state.h"

namespace tc::task {

CommandRegistry::CommandRegistry()
    : CommandRegistry(platform::kill_process_tree, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

CommandRegistry::CommandRegistry(KillFunction kill, SleepFunction sleep)
    : kill_(std::move(kill)), sleep_(std::move(sleep)) {}

bool CommandRegistry::register_command(const std::string& command_id, std::int64_t task_id) {
  bool inserted;
  {
    std::lock_guard lock(activity_lock_);
    inserted = active_commands_.insert(command_id).second;
  }
  if (inserted) {
    std::lock_guard lock(task_lock_);
    command_tasks_[command_id] = task_id;
  }
  return inserted;
}

void CommandRegistry::unregister_command(const std::string& command_id) {
  {
    std::lock_guard lock(activity_lock_);
    active_commands_.erase(command_id);
  }
  {
    std::lock_guard lock(task_lock_);
    command_tasks_.erase(command_id);
  }
  std::lock_guard lock(process_lock_);
  command_processes_.erase(command_id);
}

bool CommandRegistry::is_cancel_requested(const std::string& command_id) const {
  std::lock_guard lock(cancel_lock_);
  return cancelled_commands_.count(command_id) != 0;
}

CancelOutcome CommandRegistry::cancel_command(const std::string& command_id) {
  {
    std::lock_guard lock(cancel_lock_);
    cancelled_commands_.insert(command_id);
  }
  std::optional<std::uint32_t> pid = process_of(command_id);
  CancelOutcome outcome;
  if (!pid) return outcome;
  outcome.process_found = true;
  outcome.pid = *pid;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Result<void> killed = kill_(*pid);
    if (killed) {
      outcome.kill_error.reset();
      return outcome;
    }
    // The run checks the cancel mark too and may have ended and released its
    // process first: then the process is gone because it was stopped.
    if (process_of(command_id) != pid) {
      outcome.kill_error.reset();
      return outcome;
    }
    outcome.kill_error = killed.error().plain();
    if (attempt < 3) sleep_(std::chrono::milliseconds(500));
  }
  return outcome;
}

CommandCancellations CommandRegistry::cancel_commands(const std::vector<std::string>& command_ids) {
  CommandCancellations out;
  out.reserve(command_ids.size());
  for (const auto& id : command_ids) out.emplace_back(id, cancel_command(id));
  return out;
}

CommandCancellations CommandRegistry::cancel_task_commands(std::int64_t task_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(task_lock_);
    for (const auto& [id, task] : command_tasks_)
      if (task == task_id) ids.push_back(id);
  }
  return cancel_commands(ids);
}

void CommandRegistry::record_process(const std::string& command_id, std::uint32_t pid) {
  {
    std::lock_guard lock(process_lock_);
    command_processes_[command_id] = pid;
  }
  // Recorded before the mark is tested, and cancel_command marks before it
  // looks the process up: whichever runs first, the process is killed.
  if (is_cancel_requested(command_id)) (void)kill_(pid);
}

void CommandRegistry::unregister_command_process(const std::string& command_id) {
  std::lock_guard lock(process_lock_);
  command_processes_.erase(command_id);
}

bool CommandRegistry::is_active(const std::string& command_id) const {
  std::lock_guard lock(activity_lock_);
  return active_commands_.count(command_id) != 0;
}

std::optional<std::int64_t> CommandRegistry::task_of(const std::string& command_id) const {
  std::lock_guard lock(task_lock_);
  auto it = command_tasks_.find(command_id);
  if (it == command_tasks_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> CommandRegistry::process_of(const std::string& command_id) const {
  std::lock_guard lock(process_lock_);
  auto it = command_processes_.find(command_id);
  if (it == command_processes_.end()) return std::nullopt;
  return it->second;
}

RuntimeProcessGuard track_runtime_process(ConnectorState& state, const std::string& command_id, std::uint32_t pid) {
  state.command_registry.record_process(command_id, pid);
  return RuntimeProcessGuard(command_id, state.command_registry);
}

CommandCancellations cancel_task_commands(ConnectorState& state, std::int64_t task_id) {
  return state.command_registry.cancel_task_commands(task_id);
}

}  // namespace tc::task
