// task.start: one coding task, from acceptance to its outcome, on a thread
// of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"
#include "runtime/adapters/adapters.h"
#include "server/link.h"
#include "task/connector_state.h"
#include "task/task_session.h"

namespace tc {

using RuntimeRunner = std::function<RuntimeRunResult(const RuntimeRunRequest&)>;

struct TaskStartOptions {
  LockWait lock_wait{};
  // The run on the runtime in force; tests give their own stand-in.
  RuntimeRunner run = run_task_runtime;
};

// Decides whether the command may run (session lock, an earlier completion,
// a repeated start, a cancellation that came first), reports it running,
// matches its workspace, downloads its attachments, builds its prompt, runs
// it and settles the outcome. The command leaves the registry and the lock
// is released on every way out.
[[nodiscard]] Result<void> handle_task_start(const std::filesystem::path& config_path, const ConnectorConfig& config,
                               const ConnectorLink& link, const std::shared_ptr<ConnectorState>& state,
                               const Json& message, const TaskStartOptions& options = {});

// The task thread's body: handle_task_start, its error printed as
// "task.start execution failed: {}". Catches everything.
void run_task_start_thread(std::filesystem::path config_path, ConnectorConfig config, ConnectorLink link,
                           std::shared_ptr<ConnectorState> state, Json message);

// Starts run_task_start_thread detached (never joined); fails only when the
// system refuses a new thread.
[[nodiscard]] Result<void> start_task_start_thread(std::filesystem::path config_path, ConnectorConfig config, ConnectorLink link,
                                     std::shared_ptr<ConnectorState> state, Json message);

}  // namespace tc
