// The parsed command line of tessaryn-connector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tc::cli {

// An absent option leaves its optional empty, but `--token=` gives one that holds an empty string,
// so has_value() alone doesn't prove there is text.
struct LoginArgs {
  std::string server;
  std::optional<std::string> pairing_code;
  std::optional<std::string> token;
  std::optional<std::string> device_label;
};

struct EmitArgs {
  std::int64_t task_id = 0;
  // Repeats the default that add_emit_args gives the option; change both together.
  std::string event_type = "run";
  std::string content;
  std::optional<std::string> status;
};

namespace workspace_cmd {
struct Set { std::string path; std::optional<std::string> label; };
struct Probe { std::string path; bool json = false; };
struct List { bool json = false; };
struct Remove { std::string fingerprint; };
// The depth of 3 is also written as the text "3" in add_workspace_args, and a parsed command takes
// its value from there.
struct Tree { std::string workspace; std::uint64_t max_depth = 3; bool json = false; };
struct Read { std::string workspace; std::string path; };
}  // namespace workspace_cmd

using WorkspaceCommand = std::variant<workspace_cmd::Set, workspace_cmd::Probe, workspace_cmd::List,
                                      workspace_cmd::Remove, workspace_cmd::Tree, workspace_cmd::Read>;
// A struct around the inner variant keeps the whole workspace family as one alternative of
// ConnectorCommand.
struct WorkspaceArgs { WorkspaceCommand command; };

namespace runtime_cmd {
struct Set {
  std::string provider;
  std::optional<std::string> command;
  // One element for each `--arg`, in command line order.
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=VALUE" texts, split by the runtime service
  std::string mode = "exec";
  std::string permission = "default";
};
struct Default {};
struct Probe { bool json = false; };
}  // namespace runtime_cmd

using RuntimeCommand = std::variant<runtime_cmd::Set, runtime_cmd::Default, runtime_cmd::Probe>;
struct RuntimeArgs { RuntimeCommand command; };

namespace connector_cmd {
struct Status { bool json = false; };
struct Sync { bool dry_run = false; };
struct Run { bool once = false; };
}  // namespace connector_cmd

using ConnectorCommand = std::variant<LoginArgs, WorkspaceArgs, RuntimeArgs, connector_cmd::Status,
                                      connector_cmd::Sync, EmitArgs, connector_cmd::Run>;

struct ConnectorCli {
  std::optional<std::string> config;
  // A default-constructed value would hold LoginArgs, the first alternative, so whoever builds one
  // must set the command.
  ConnectorCommand command;
};

}  // namespace tc::cli
