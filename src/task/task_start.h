// task.start: one coding task, from acceptance to its outcome, on a thread
// of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "runtime/adapters/adapters.h"
#include "server/link.h"
#include "task/task_session.h"
#include "task/connector_state.h"

namespace tc::task {

using RuntimeRunner = std::function<adapters::RuntimeRunResult(const adapters::RuntimeRunRequest&)>;

struct TaskStartOptions {
  LockWait lock_wait{};
  // The run on the runtime in force; tests give their own stand-in.
  RuntimeRunner run = adapters::run_task_runtime;
};

// A task.start message, read once.
struct TaskStart {
  std::int64_t task_id = 0;
  std::string command_id;  // as given, else a new one
  std::string prompt;      // the user's text; empty when absent
  std::optional<std::string> workspace_fingerprint;
  Json queue_item_id;  // an integer or null
  Json message;        // the whole message, for the prompt, attachments and session choice
};

// Fails "task.start missing task_id" when there is no integer task id.
[[nodiscard]] Result<TaskStart> parse_task_start(Json message);

// Decides whether the command may run (session lock, an earlier completion,
// a repeated start, a cancellation that came first), reports it running,
// matches its workspace, downloads its attachments, builds its prompt, runs
// it and settles the outcome. The command leaves the registry and the lock
// is released on every way out.
[[nodiscard]] Result<void> handle_task_start(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                               const server::ConnectorLink& link, const std::shared_ptr<ConnectorState>& state,
                               const TaskStart& start, const TaskStartOptions& options = {});
// The same for a message not yet read.
[[nodiscard]] Result<void> handle_task_start(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                               const server::ConnectorLink& link, const std::shared_ptr<ConnectorState>& state,
                               const Json& message, const TaskStartOptions& options = {});

// The task thread's body: handle_task_start, its error (a message that could
// not be read included) printed as "task.start execution failed: {}".
// Catches everything.
void run_task_start_thread(std::filesystem::path config_path, config::ConnectorConfig config, server::ConnectorLink link,
                           std::shared_ptr<ConnectorState> state, Result<TaskStart> start);
void run_task_start_thread(std::filesystem::path config_path, config::ConnectorConfig config, server::ConnectorLink link,
                           std::shared_ptr<ConnectorState> state, Json message);

// Waits up to `limit` for every thread that start_task_start_thread started
// to end; whether none is left. Those threads are detached and use objects
// that the process's exit destroys, so the exit waits for them first.
[[nodiscard]] bool wait_for_task_threads(std::chrono::milliseconds limit);

// Starts run_task_start_thread detached (never joined); fails only when the
// system refuses a new thread.
[[nodiscard]] Result<void> start_task_start_thread(std::filesystem::path config_path, config::ConnectorConfig config, server::ConnectorLink link,
                                     std::shared_ptr<ConnectorState> state, Result<TaskStart> start);

}  // namespace tc::task
