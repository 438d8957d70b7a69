/*
 * Turns a command line into one subcommand run and a process exit status. The parsed command is a
 * variant, and the type it holds picks the handler, with a second such step for workspace
 * commands. One configuration object, loaded before the dispatch, is passed down by reference, so
 * a handler can change it in place. Errors travel back up as results and are printed in one place,
 * at the end of run_connector.
 */
#include "app/app.h"

#include <exception>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/run_loop.h"
#include "app/runtime_command.h"
#include "app/status_report.h"
#include "app/workspace_command.h"
#include "app/workspace_config_commands.h"
#include "cli/connector_cli.h"
#include "common/log.h"
#include "runtime/adapters/runtime_status.h"
#include "server/registration.h"

namespace tc::app {
namespace {

// Merges several lambdas into one callable by inheriting each one's call operator, so std::visit
// picks the branch by ordinary overload resolution.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// List and Remove match exactly and win over the generic lambda. Any other workspace command,
// including one added later, lands in the generic branch, which ignores the alternative and hands
// on the whole argument struct.
[[nodiscard]] Result<void> dispatch_workspace(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                const cli::WorkspaceArgs& whole) {
  return std::visit(
      Overloaded{
          [&](const cli::workspace_cmd::List& args) { return run_workspace_list(config, args); },
          [&](const cli::workspace_cmd::Remove& args) { return run_workspace_remove(config_path, config, args); },
          [&](const auto&) {
            // A new workspace is announced to the server right away when the device is paired.
            auto sync = [](const config::ConnectorConfig& c) { return server::sync_device(c, false, true, adapters::runtime_probe_in_force()); };
            // The probe is looked up when the sync runs, not when this lambda is made.
            return run_workspace_command(config_path, config, whole, sync);
          },
      },
      whole.command);
}

[[nodiscard]] Result<void> run_parsed(const cli::ConnectorCli& cli) {
  TC_ASSIGN(auto config_path, config::resolve_config_path(cli.config));
  TC_ASSIGN(auto config, config::load_config(config_path));
  return dispatch_command(config_path, config, cli.command);
}

}  // namespace

// There is no generic branch here, so a new alternative in ConnectorCommand does not compile until
// it gets a handler.
Result<void> dispatch_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                              const cli::ConnectorCommand& command) {
  return std::visit(
      Overloaded{
          [&](const cli::LoginArgs& args) { return run_login_command(config_path, config, args); },
          [&](const cli::WorkspaceArgs& args) { return dispatch_workspace(config_path, config, args); },
          [&](const cli::RuntimeArgs& args) { return run_runtime_command(config_path, config, args); },
          [&](const cli::connector_cmd::Status& args) { return run_status_command(config_path, config, args); },
          [&](const cli::connector_cmd::Sync& args) { return run_sync_command(config, args); },
          [&](const cli::EmitArgs& args) { return run_emit_command(config, args); },
          [&](const cli::connector_cmd::Run& args) { return run_run_command(config_path, config, args); },
      },
      command);
}

std::string format_failure_report(const Error& error) {
  std::string report = "error: " + error.plain() + "\n";
  for (const auto& cause : error.causes()) report += "  caused by: " + cause + "\n";
  return report;
}

int run_connector(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli::parse_command_line(args);
  // The parser has already settled the outcome here, so the process ends before any configuration
  // is read.
  if (auto* exit = std::get_if<cli::CliExit>(&parsed)) {
    // A failed write changes nothing: the status stays the parser's.
    if (exit->to_stdout) write_stdout(exit->text);
    else write_stderr_raw(exit->text);
    return exit->status;
  }
  Result<void> result;
  // Parsing stays outside this block: an exception thrown there is not turned into a report.
  try {
    result = run_parsed(std::get<cli::ConnectorCli>(parsed));
  } catch (const std::exception& e) {
    // A library that threw past its module still ends in the failure report.
    result = fail(e.what());
  }
  if (!result) {
    write_stderr_raw(format_failure_report(result.error()));
    return 1;
  }
  return 0;
}

}  // namespace tc::app
