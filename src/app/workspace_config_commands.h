// The workspace subcommands that need nothing but the configuration.
#pragma once

#include <filesystem>

#include "cli/cli.h"
#include "common/error.h"
#include "config/config.h"

namespace tc::app {

// "{fingerprint} {label}" lines, or the probes as a pretty JSON array.
[[nodiscard]] Result<void> run_workspace_list(const config::ConnectorConfig& config, const cli::workspace_cmd::List& args);
// Drops every entry with exactly that fingerprint, saves, prints "removed {}".
[[nodiscard]] Result<void> run_workspace_remove(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                  const cli::workspace_cmd::Remove& args);

}  // namespace tc::app
