// `run`: keep the connector online, one connection attempt after another.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "cli/cli.h"
#include "common/error.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "runtime/adapters/runtime_status.h"
#include "server/runtime_probe.h"
#include "task/command_registry.h"

namespace tc::app {

inline constexpr std::chrono::seconds kReconnectPause{3};
// kReconnectPause, or TESSARYN_RECONNECT_PAUSE_MS when set (tests shorten it).
std::chrono::milliseconds reconnect_pause();

// One attempt: journal folder and state, pairing checks, registration,
// WebSocket, announcement, replay and watcher threads, the connection loop,
// then the threads stopped. Success when the server closed the connection
// with a close frame; otherwise the error that ended the attempt.
// Every attempt reads the one shared configuration (its path() is
// "config.json"), which the connection's handlers may have changed, and the
// process's one command registry.
[[nodiscard]] Result<void> run_connection_attempt(const std::shared_ptr<config::SharedConfig>& config, const server::RuntimeProbe& probe,
                                                  const std::shared_ptr<task::CommandRegistry>& registry);

// Attempts until the process is ended; never returns. With `once` the
// process ends after the first attempt, as a stop ends it: its failure report
// and status (1) when the attempt failed, else status 0.
[[nodiscard]] Result<void> run_connector_loop(const std::filesystem::path& config_path, config::ConnectorConfig& config, bool once,
                                const server::RuntimeProbe& probe);

// The `run` subcommand.
[[nodiscard]] Result<void> run_run_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                             const cli::connector_cmd::Run& args);

}  // namespace tc::app
