// The `login`, `sync` and `emit` subcommands.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"
#include "runtime/adapters/runtime_status.h"
#include "server/runtime_probe.h"

namespace tc::app {

// Stores the server (trimmed, trailing "/" removed), the device label and the
// token (given, or exchanged for the pairing code), saves, prints "paired {}".
// On failure nothing is saved and `config` is left as it was.
[[nodiscard]] Result<void> run_login_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                               const cli::LoginArgs& args);

// Registers the device and its workspaces, or prints them with --dry-run.
[[nodiscard]] Result<void> run_sync_command(const config::ConnectorConfig& config, const cli::connector_cmd::Sync& args,
                              const server::RuntimeProbe& probe = adapters::runtime_probe_in_force());

// POSTs one task event by hand; prints "emitted event to task {}".
[[nodiscard]] Result<void> run_emit_command(const config::ConnectorConfig& config, const cli::EmitArgs& args);

// {"event_type", "payload": {"role", "content", "source"}, "status"}.
Json build_emit_body(const cli::EmitArgs& args);

}  // namespace tc::app
