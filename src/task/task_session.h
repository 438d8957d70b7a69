// Per-task files next to the journal: the session history ("task-{id}.jsonl")
// and the lock ("task-{id}.lock") that lets one task.start of a task run at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"
#include "runtime/adapters/provider.h"
#include "runtime/adapters/run_inputs.h"

namespace tc::task {

// 16 hex digits naming the pairing (server URL and device id).
std::string task_session_key(const config::ConnectorConfig& config);
std::filesystem::path task_session_path(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                        std::int64_t task_id);
std::filesystem::path task_session_lock_path(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                             std::int64_t task_id);

[[nodiscard]] Result<void> append_task_session_record(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                        std::int64_t task_id, const Json& record);

// The held lock of one task; dropping it removes the lock file (a failure to
// remove is ignored).
class TaskSessionLock {
 public:
  explicit TaskSessionLock(std::filesystem::path path) : path_(std::move(path)) {}
  TaskSessionLock(TaskSessionLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TaskSessionLock& operator=(TaskSessionLock&&) = delete;
  TaskSessionLock(const TaskSessionLock&) = delete;
  TaskSessionLock& operator=(const TaskSessionLock&) = delete;
  ~TaskSessionLock() { release(); }
  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  std::filesystem::path path_;
};

struct LockWait {
  std::chrono::milliseconds limit{30000};  // "busy" once the lock stayed held this long
  std::chrono::milliseconds poll{250};
  std::stop_token stop;  // ends the wait early, as if the limit had passed
};

// The lock, or nullopt for "busy" (held for the whole wait, or the wait was
// stopped), or an error.
// Stale locks (older than 6 hours, no owner pid, owner not running) are
// taken over and traced as "task_session_lock_recovered".
[[nodiscard]] Result<std::optional<TaskSessionLock>> acquire_task_session_lock(const std::filesystem::path& config_path,
                                                                 const config::ConnectorConfig& config, std::int64_t task_id,
                                                                 const LockWait& wait = {});

// The first white-space separated word "pid=N" (N decimal u32, "+" allowed).
std::optional<std::uint32_t> lock_owner_pid(std::string_view lock_text);

// True when a lock file was removed (traced "task_session_lock_removed"),
// false when there was none.
[[nodiscard]] Result<bool> remove_task_session_lock(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                      std::int64_t task_id, const std::string& reason);

// The message's runtime_session.mode is exactly "fresh_recovery".
bool is_fresh_recovery(const Json& message);

// The last "runtime_session_bound" record of the runtime in force, under
// any spelling of it, with its provider text as stored.
[[nodiscard]] Result<std::optional<adapters::RuntimeSession>> find_bound_runtime_session(const std::filesystem::path& config_path,
                                                                 const config::ConnectorConfig& config, std::int64_t task_id,
                                                                 const adapters::RuntimeProvider& in_force);

// The bound session, else the message's runtime_session when it names the
// runtime in force (any spelling) or none, with the provider text in force.
std::optional<adapters::RuntimeSession> select_resume_session(std::optional<adapters::RuntimeSession> bound, const Json& message,
                                                    const adapters::RuntimeProvider& in_force);

}  // namespace tc::task
