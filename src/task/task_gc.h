// The server's garbage-collection messages (journal.sync's answer, task.gc,
// task.command.gc): they drop journal records and also end the task's running
// commands and remove its session lock, so they live with the tasks.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"
#include "journal/state.h"
#include "server/link.h"
#include "task/connector_state.h"

namespace tc::task {

// Handlers of the connection loop (main thread). An error ends the connection.
[[nodiscard]] Result<void> apply_journal_sync_result(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                       ConnectorState& state, const server::ConnectorLink& link, journal::JournalSyncGate& gate,
                                       const Json& message);
[[nodiscard]] Result<void> handle_task_gc(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                            ConnectorState& state, const Json& message);
[[nodiscard]] Result<void> handle_task_command_gc(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                    ConnectorState& state, const Json& message);

}  // namespace tc::task
