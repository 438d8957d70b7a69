// The `status` subcommand: what the connector is configured to do, with a
// fresh probe of the runtime and without any secret.
#pragma once

#include <filesystem>
#include <vector>

#include "cli/cli.h"
#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"

namespace tc::app {

// The `status --json` document.
Json build_status_json(const config::ConnectorConfig& config);
// One object per workspace, from the stored records only (no folder is read).
Json build_status_workspaces(const std::vector<config::WorkspaceConfig>& workspaces);

// Prints the document with `--json`, else the server, device and workspace-count lines.
[[nodiscard]] Result<void> run_status_command(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                                const cli::connector_cmd::Status& args);

}  // namespace tc::app
