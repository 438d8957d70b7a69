// The commands of one connection: which run, for which task, which were asked
// to stop, and which runtime process each one runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tc::task {

struct ConnectorState;

struct CancelOutcome {
  bool process_found = false;
  std::uint32_t pid = 0;                  // meaningful only when process_found
  std::optional<std::string> kill_error;  // plain message of the last failed attempt
  bool operator==(const CancelOutcome&) const = default;
};

using CommandCancellations = std::vector<std::pair<std::string, CancelOutcome>>;

// A command whose end could not be journaled: the server was told "failed"
// without a record, so its closing is journaled once writing works again.
struct UnsettledCommand {
  std::int64_t task_id = 0;
  std::string command_id;
  std::string cause;
};

class UnsettledCommands {
 public:
  void add(UnsettledCommand command);
  // Waits until there is one, then `pause` more (so that a disk that is still
  // full is not tried in a busy loop), and takes them all; none when `stop`
  // was requested meanwhile.
  std::vector<UnsettledCommand> wait_and_take(const std::stop_token& stop, std::chrono::milliseconds pause);
  // Those that could not be closed yet, for the next try.
  void give_back(std::vector<UnsettledCommand> commands);

 private:
  std::mutex mutex_;
  std::condition_variable_any added_;
  std::vector<UnsettledCommand> commands_;
};

// Four collections, each behind its own lock; no operation holds two locks at
// once, and none holds a lock while a process is killed or a thread sleeps.
class CommandRegistry {
 public:
  using KillFunction = std::function<Result<void>(std::uint32_t pid)>;
  using SleepFunction = std::function<void(std::chrono::milliseconds)>;

  // The default kills real process trees and really sleeps between attempts.
  CommandRegistry();
  CommandRegistry(KillFunction kill, SleepFunction sleep);
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // True when the command was not yet registered; a repeat keeps the first task id.
  bool register_command(const std::string& command_id, std::int64_t task_id);
  // Forgets the command and its process; its cancellation mark stays.
  void unregister_command(const std::string& command_id);
  // Also true for every command once the connector is stopping.
  bool is_cancel_requested(const std::string& command_id) const;
  // Marks the command cancelled (registered or not) and kills its recorded
  // process tree: up to three attempts, 500 ms apart.
  CancelOutcome cancel_command(const std::string& command_id);
  // The two halves of cancel_command: the mark never waits, the kill may.
  void mark_cancelled(const std::string& command_id);
  CancelOutcome kill_command_process(const std::string& command_id);
  CommandCancellations cancel_commands(const std::vector<std::string>& command_ids);
  // Every registered command of the task, ascending by command id.
  CommandCancellations cancel_task_commands(std::int64_t task_id);

  // The connector is stopping: every command, registered now or later, counts
  // as cancelled, the recorded process trees are killed, and the waits that
  // watch stop_token() (a download, the session lock) give up. The stop's own
  // closing replaces the cancellation's (see is_stopping).
  void stop_all();
  bool is_stopping() const { return stopping_.stop_requested(); }
  std::stop_token stop_token() const { return stopping_.get_token(); }
  std::size_t active_count() const;

  // Records the runtime process of a command (replacing an earlier one) and
  // kills it at once when the command is already marked cancelled.
  void record_process(const std::string& command_id, std::uint32_t pid);
  void unregister_command_process(const std::string& command_id);

  // What the registry holds for a command; is_active and task_of only the
  // tests ask.
  bool is_active(const std::string& command_id) const;
  std::optional<std::int64_t> task_of(const std::string& command_id) const;
  std::optional<std::uint32_t> process_of(const std::string& command_id) const;

  UnsettledCommands unsettled;

 private:
  KillFunction kill_;
  SleepFunction sleep_;
  std::stop_source stopping_;
  mutable std::mutex activity_lock_;  // "command activity lock"
  std::set<std::string> active_commands_;
  mutable std::mutex task_lock_;  // "command task lock"
  std::map<std::string, std::int64_t> command_tasks_;
  mutable std::mutex cancel_lock_;  // "command cancel lock"
  std::set<std::string> cancelled_commands_;
  mutable std::mutex process_lock_;  // "command process lock"
  std::map<std::string, std::uint32_t> command_processes_;
};

// Proof that a runtime process is recorded for a command; dropping it (or
// release()) forgets the process, exactly once, on every way out of a run.
class RuntimeProcessGuard {
 public:
  RuntimeProcessGuard(std::string command_id, CommandRegistry& registry)
      : command_id_(std::move(command_id)), registry_(&registry) {}
  RuntimeProcessGuard(RuntimeProcessGuard&& other) noexcept
      : command_id_(std::move(other.command_id_)), registry_(std::exchange(other.registry_, nullptr)) {}
  RuntimeProcessGuard& operator=(RuntimeProcessGuard&&) = delete;
  RuntimeProcessGuard(const RuntimeProcessGuard&) = delete;
  RuntimeProcessGuard& operator=(const RuntimeProcessGuard&) = delete;
  ~RuntimeProcessGuard() { release(); }

  const std::string& command_id() const { return command_id_; }
  void release() {
    if (registry_) std::exchange(registry_, nullptr)->unregister_command_process(command_id_);
  }

 private:
  std::string command_id_;
  CommandRegistry* registry_;  // not owned: the holder keeps the state alive
};

// The state's registry, as a task's run sink and the GC handlers use it.
[[nodiscard]] RuntimeProcessGuard track_runtime_process(ConnectorState& state, const std::string& command_id,
                                                        std::uint32_t pid);
CommandCancellations cancel_task_commands(ConnectorState& state, std::int64_t task_id);

// Unregisters a command when it goes out of scope, so that every way out of a
// task leaves the registry clean.
class CommandRegistration {
 public:
  CommandRegistration(CommandRegistry& registry, std::string command_id)
      : registry_(&registry), command_id_(std::move(command_id)) {}
  CommandRegistration(const CommandRegistration&) = delete;
  CommandRegistration& operator=(const CommandRegistration&) = delete;
  ~CommandRegistration() {
    if (registry_) registry_->unregister_command(command_id_);
  }
  // Unregisters now rather than at the end of the scope.
  void release() {
    if (registry_) std::exchange(registry_, nullptr)->unregister_command(command_id_);
  }

 private:
  CommandRegistry* registry_;
  std::string command_id_;
};

}  // namespace tc::task
