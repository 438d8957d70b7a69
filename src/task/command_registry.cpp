/*
 * Tracks running commands so that one command, a task's commands or all of them can be stopped
 * from another thread. A run registers its id, records its process once there is one, and
 * unregisters at the end; a cancel leaves a mark and then kills the recorded process. Active ids,
 * task ids, marks and processes each have their own mutex, and no method holds two of them at once
 * or calls the kill function under one, so correctness rests on the order of steps. Apart from
 * that, a waitable list collects unsettled commands until a consumer takes them as a batch.
 */
#include "task/command_registry.h"

#include <thread>

#include "platform/process_tree.h"
#include "server/link.h"
#include "task/connector_state.h"

namespace tc::task {
namespace {

// A kill that fails is tried again after a pause, this many times in all.
constexpr int kKillAttempts = 3;
constexpr std::chrono::milliseconds kKillRetryPause{500};

}  // namespace

void UnsettledCommands::add(UnsettledCommand command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(std::move(command));
  added_.notify_all();
}

// Sleeps until there is a command, then waits out the pause so that commands added shortly after
// join the same batch. The second wait's condition is always false, so an add cannot shorten it;
// only the timeout or a stop ends it. The mutex is free during both waits.
std::vector<UnsettledCommand> UnsettledCommands::wait_and_take(const std::stop_token& stop,
                                                               std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  if (!added_.wait(lock, stop, [&] { return !commands_.empty(); })) return {};
  (void)added_.wait_for(lock, stop, pause, [] { return false; });
  // On a stop the commands stay in the list instead of being handed out.
  if (stop.stop_requested()) return {};
  return std::exchange(commands_, {});
}

// Returned commands go in front of those added meanwhile: with A and B taken and C added since,
// the list becomes A, B, C. An empty batch wakes nobody.
void UnsettledCommands::give_back(std::vector<UnsettledCommand> commands) {
  if (commands.empty()) return;
  std::lock_guard lock(mutex_);
  commands_.insert(commands_.begin(), std::make_move_iterator(commands.begin()), std::make_move_iterator(commands.end()));
  added_.notify_all();
}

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
  // A duplicate id returns false and leaves the first registration's task id as it was.
  if (inserted) {
    std::lock_guard lock(task_lock_);
    command_tasks_[command_id] = task_id;
  }
  return inserted;
}

// Erasing an absent id does nothing, so the process may already have been unregistered. The cancel
// mark is not cleared here.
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

// Once stop_all has run, this is true for every id, whether marked or not.
bool CommandRegistry::is_cancel_requested(const std::string& command_id) const {
  if (stopping_.stop_requested()) return true;
  std::lock_guard lock(cancel_lock_);
  return cancelled_commands_.count(command_id) != 0;
}

// The id need not be registered: a mark set early is found when the process is recorded.
void CommandRegistry::mark_cancelled(const std::string& command_id) {
  std::lock_guard lock(cancel_lock_);
  cancelled_commands_.insert(command_id);
}

CancelOutcome CommandRegistry::cancel_command(const std::string& command_id) {
  mark_cancelled(command_id);
  return kill_command_process(command_id);
}

CancelOutcome CommandRegistry::kill_command_process(const std::string& command_id) {
  std::optional<std::uint32_t> pid = process_of(command_id);
  CancelOutcome outcome;
  // With no process recorded there is nothing to kill or retry; after a cancel, the mark still
  // makes record_process kill one that appears later.
  if (!pid) return outcome;
  outcome.process_found = true;
  outcome.pid = *pid;
  for (int attempt = 1; attempt <= kKillAttempts; ++attempt) {
    Result<void> killed = kill_(*pid);
    if (killed) {
      outcome.kill_error.reset();
      return outcome;
    }
    // The run checks the cancel mark too and may have ended and released its
    // process first: then the process is gone because it was stopped.
    if (process_of(command_id) != pid) {
      // Drops the error an earlier attempt left, so a process that ended between attempts is not
      // reported as a failed kill.
      outcome.kill_error.reset();
      return outcome;
    }
    outcome.kill_error = killed.error().plain();
    // There is no pause after the last attempt: three failures wait twice, 1000 ms in all, and the
    // last error is returned.
    if (attempt < kKillAttempts) sleep_(kKillRetryPause);
  }
  return outcome;
}

// Works through the ids one at a time and in order, so the retries for one delay the next.
CommandCancellations CommandRegistry::cancel_commands(const std::vector<std::string>& command_ids) {
  CommandCancellations out;
  out.reserve(command_ids.size());
  for (const auto& id : command_ids) out.emplace_back(id, cancel_command(id));
  return out;
}

CommandCancellations CommandRegistry::cancel_task_commands(std::int64_t task_id) {
  // The ids are copied out first because cancelling may sleep between attempts, and holding
  // task_lock_ that long would block registration.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(task_lock_);
    for (const auto& [id, task] : command_tasks_)
      if (task == task_id) ids.push_back(id);
  }
  return cancel_commands(ids);
}

void CommandRegistry::stop_all() {
  // Set before the processes are read: a run that records its process
  // later sees the flag and has it killed at once.
  stopping_.request_stop();
  std::vector<std::uint32_t> pids;
  {
    std::lock_guard lock(process_lock_);
    for (const auto& [id, pid] : command_processes_) pids.push_back(pid);
  }
  // Each process gets a single attempt and its result is dropped, so shutdown never waits in the
  // retry pauses.
  for (std::uint32_t pid : pids) (void)kill_(pid);
}

std::size_t CommandRegistry::active_count() const {
  std::lock_guard lock(activity_lock_);
  return active_commands_.size();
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

// Call this once the process has ended: kill_command_process takes a missing entry as proof of
// that and stops retrying.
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

// If the command is already cancelled, the kill is attempted inside record_process, before the
// caller gets the guard.
RuntimeProcessGuard track_runtime_process(ConnectorState& state, const std::string& command_id, std::uint32_t pid) {
  state.command_registry.record_process(command_id, pid);
  return RuntimeProcessGuard(command_id, state.command_registry);
}

CommandCancellations cancel_task_commands(ConnectorState& state, std::int64_t task_id) {
  return state.command_registry.cancel_task_commands(task_id);
}

}  // namespace tc::task
