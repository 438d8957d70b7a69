// The command line of tessaryn-connector: its definition and the conversion
// of what the parser matched into ConnectorCli.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.h"
#include "cli/parser.h"

namespace tc::cli {

// A conversion error; printed against a fresh root definition.
struct CliError {
  CliErrorKind kind;
  std::string message;
};

CommandSpec build_connector_cli();
CommandSpec add_workspace_args(CommandSpec workspace);
CommandSpec add_runtime_args(CommandSpec runtime);

std::expected<ConnectorCli, CliError> parse_connector_cli(const Matches& matches);
std::expected<ConnectorCommand, CliError> parse_connector_command(const Matches* sub);
std::expected<WorkspaceCommand, CliError> parse_workspace_command(const Matches& workspace);
std::expected<RuntimeCommand, CliError> parse_runtime_command(const Matches& runtime);

// The error with the root command's usage line and the help hint; exit status 2.
CliExit format_cli_error(const CliError& error, const std::string& program);

// The whole parse: a ConnectorCli, or what to print and the exit status
// (help and version: standard output, 0; everything else: standard error, 2).
std::variant<ConnectorCli, CliExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace tc::cli
