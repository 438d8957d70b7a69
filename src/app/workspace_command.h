// The `workspace` subcommands set (add), probe, tree and read.
#pragma once

#include <filesystem>
#include <functional>

#include "cli/cli.h"
#include "common/error.h"
#include "config/config.h"

namespace tc::app {

// Registers the device and its workspaces with the server without printing
// its summary line (the caller wires in the registration module).
using WorkspaceSync = std::function<Result<void>(const config::ConnectorConfig& config)>;

// set/add, probe, tree and read; list and remove belong to the command
// line module and are refused here.
[[nodiscard]] Result<void> run_workspace_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                   const cli::WorkspaceArgs& args, const WorkspaceSync& sync = {});

[[nodiscard]] Result<void> run_workspace_set(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                               const cli::workspace_cmd::Set& args, const WorkspaceSync& sync);
[[nodiscard]] Result<void> run_workspace_probe(const cli::workspace_cmd::Probe& args);
[[nodiscard]] Result<void> run_workspace_tree(const config::ConnectorConfig& config, const cli::workspace_cmd::Tree& args);
[[nodiscard]] Result<void> run_workspace_read(const config::ConnectorConfig& config, const cli::workspace_cmd::Read& args);

}  // namespace tc::app
