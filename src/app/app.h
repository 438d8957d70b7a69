// Start-up: parse the command line, load the configuration, run one subcommand.
#pragma once

#include <filesystem>
#include <string>

#include "cli/cli.h"
#include "common/error.h"
#include "config/config.h"

namespace tc::app {

// Returns the process exit status: 0 success, 1 failure, 2 command-line error.
int run_connector(int argc, char** argv);

// Runs the one subcommand on the loaded configuration.
[[nodiscard]] Result<void> dispatch_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                              const cli::ConnectorCommand& command);

// "error: {message}" and one "  caused by: {cause}" line per deeper link.
std::string format_failure_report(const Error& error);

}  // namespace tc::app
