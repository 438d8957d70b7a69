/*
 * Defines the command tree and turns matched text into the typed structs of cli.h.
 * parse_command_line builds the tree, lets match_command_line check the words against it, and
 * hands the result to parse_connector_cli, which descends one subcommand level per function. The
 * tree and the conversions are tied together by plain strings: command names and argument ids must
 * be spelled alike in both. An exit from the matcher is passed on as it is, while a conversion
 * error goes through format_cli_error.
 */
#include "cli/connector_cli.h"

#include <algorithm>
#include <cctype>

#include "build_config.h"

namespace tc::cli {
namespace {

// The id keeps its underscores for lookups and the long name gets dashes: "dry_run" is typed as
// `--dry-run`. The copy has to be taken before id is moved from.
ArgSpec flag(std::string id) {
  std::string name = id;
  std::replace(name.begin(), name.end(), '_', '-');
  return ArgSpec{.id = std::move(id), .long_name = std::move(name)};
}

// Adds an upper-case value name to what flag() builds, so "pairing_code" is shown as
// `--pairing-code <PAIRING_CODE>`.
ArgSpec option(std::string id, ValueType type = ValueType::Text) {
  ArgSpec a = flag(std::move(id));
  a.value_name = a.id;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : a.value_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a.type = type;
  return a;
}

ArgSpec required(ArgSpec a) {
  a.required = true;
  return a;
}

ArgSpec with_default(ArgSpec a, std::string value) {
  a.default_value = std::move(value);
  return a;
}

// Starts from option() to get the value name, then drops the long name. Positionals made here are
// required; their order in the args list decides which word each one receives.
ArgSpec positional(std::string id, ValueType type = ValueType::Text) {
  ArgSpec a = option(std::move(id), type);
  a.long_name.clear();
  a.required = true;
  return a;
}

CommandSpec command(std::string name, std::vector<ArgSpec> args, std::string about = {}) {
  return CommandSpec{.name = std::move(name), .about = std::move(about), .args = std::move(args)};
}

// Replaces the whole args list but keeps the name and description already in the spec.
CommandSpec add_login_args(CommandSpec c) {
  c.args = {required(option("server")), option("pairing_code"), option("token"), option("device_label")};
  return c;
}

CommandSpec add_emit_args(CommandSpec c) {
  c.args = {required(option("task_id", ValueType::Int64)), with_default(option("event_type"), "run"),
            required(option("content")), option("status")};
  return c;
}

// A backstop for the conversions: the matcher reports a missing required argument in its own words
// first, so this text points to an id that differs between the tree and the lookup.
CliError missing(const std::string& id) {
  return CliError{CliErrorKind::MissingRequiredArgument,
                  "the following required argument was not provided: " + id};
}

// Takes the last value if there are several, and treats an empty list like an absent id.
std::expected<std::string, CliError> value_of(const Matches& m, const std::string& id) {
  const auto* v = m.find(id);
  if (!v || v->empty()) return std::unexpected(missing(id));
  return v->back();
}

// Same lookup as value_of, but absence is a normal result here.
std::optional<std::string> optional_of(const Matches& m, const std::string& id) {
  const auto* v = m.find(id);
  if (!v || v->empty()) return std::nullopt;
  return v->back();
}

std::vector<std::string> list_of(const Matches& m, const std::string& id) {
  const auto* v = m.find(id);
  return v ? *v : std::vector<std::string>{};
}

// Flags travel as the texts "true" and "false". The matcher stores "false" for a flag that wasn't
// given, so a missing entry is an error here and not a silent false.
std::expected<bool, CliError> flag_of(const Matches& m, const std::string& id) {
  auto v = value_of(m, id);
  if (!v) return std::unexpected(v.error());
  return *v == "true";
}

// parse returns either a T or a std::string with the reason, so T can't itself be std::string. The
// matcher has already run the same parsers on typed values.
template <typename T, typename Parse>
std::expected<T, CliError> number_of(const Matches& m, const std::string& id, Parse parse) {
  auto v = value_of(m, id);
  if (!v) return std::unexpected(v.error());
  auto parsed = parse(*v);
  if (auto* reason = std::get_if<std::string>(&parsed))
    return std::unexpected(CliError{CliErrorKind::InvalidValue, "invalid value '" + *v + "' for '" + id + "': " + *reason});
  return std::get<T>(parsed);
}

CliError no_subcommand() {
  return CliError{CliErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

CliError unknown_subcommand(const std::string& name) {
  return CliError{CliErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized"};
}

// Unwraps an expected inside the conversions below.
#define TC_CLI_TAKE(var, expr)                           \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

}  // namespace

CommandSpec add_workspace_args(CommandSpec c) {
  CommandSpec set = command("set", {positional("path", ValueType::Path), option("label")});
  // The matcher records the main name even when the alias was typed, so parse_workspace_command
  // tests for "set" alone.
  set.aliases = {"add"};
  c.subcommands = {
      std::move(set),
      command("probe", {positional("path", ValueType::Path), flag("json")}),
      command("list", {flag("json")}),
      command("remove", {positional("fingerprint")}),
      command("tree", {positional("workspace"), with_default(option("max_depth", ValueType::UInt64), "3"),
                       flag("json")}),
      command("read", {positional("workspace"), positional("path", ValueType::Path)}),
  };
  return c;
}

CommandSpec add_runtime_args(CommandSpec c) {
  // The id is "args" but the user types `--arg`, once per argument. A value that starts with a
  // dash needs the joined form, as in `--arg=--verbose`, because the next word isn't taken as a
  // value if it looks like an option.
  ArgSpec arg = option("args");
  arg.long_name = "arg";
  arg.repeatable = true;
  ArgSpec env = option("env");
  env.repeatable = true;
  c.subcommands = {
      command("set",
              {required(option("provider")), option("command"), arg, env, with_default(option("mode"), "exec"),
               with_default(option("permission"), "default")},
              "Set the runtime provider. Defaults remain compatible with DeepSeek-TUI"),
      command("default", {}, "Restore the default DeepSeek-TUI runtime path"),
      command("probe", {flag("json")}, "Probe the configured runtime and print a structured status"),
  };
  return c;
}

CommandSpec build_connector_cli() {
  CommandSpec root;
  root.name = "tessaryn-connector";
  root.about = "Local connector for Tessaryn Coding Workbench";
  // A version makes the matcher accept `--version` and `-V`; the subcommands have none and refuse
  // both.
  root.version = TC_VERSION_TEXT;
  // Belongs to the root, so it must come before the subcommand: `--config x status` works, `status
  // --config x` is refused with a tip.
  root.args = {option("config", ValueType::Path)};
  root.subcommands = {
      add_login_args(command("login", {}, "Pair this machine with a Tessaryn/Oskel server")),
      add_workspace_args(command("workspace", {}, "Manage local workspace roots authorized for the web workbench")),
      add_runtime_args(command("runtime", {}, "Configure or diagnose the local AI coding runtime provider")),
      command("status", {flag("json")}, "Print the current connector configuration without revealing secrets"),
      command("sync", {flag("dry_run")}, "Sync this device and authorized workspace summaries to Oskel"),
      add_emit_args(command("emit", {}, "Append a task event to Oskel. Useful before the always-on WSS runner lands")),
      command("run", {with_default(flag("once"), "false")}, "Keep a WebSocket connection open and execute tasks sent by Oskel"),
  };
  return root;
}

// Expects the matches of the `workspace` level itself and looks one level down. A subcommand added
// to add_workspace_args also needs a branch here, or it ends in the unknown-subcommand error.
std::expected<WorkspaceCommand, CliError> parse_workspace_command(const Matches& workspace) {
  const Matches* sub = workspace.sub();
  if (!sub) return std::unexpected(no_subcommand());
  const Matches& m = *sub;
  if (m.name == "set") {
    TC_CLI_TAKE(path, value_of(m, "path"));
    return workspace_cmd::Set{std::move(path), optional_of(m, "label")};
  }
  if (m.name == "probe") {
    TC_CLI_TAKE(path, value_of(m, "path"));
    TC_CLI_TAKE(json, flag_of(m, "json"));
    return workspace_cmd::Probe{std::move(path), json};
  }
  if (m.name == "list") {
    TC_CLI_TAKE(json, flag_of(m, "json"));
    return workspace_cmd::List{json};
  }
  if (m.name == "remove") {
    TC_CLI_TAKE(fingerprint, value_of(m, "fingerprint"));
    return workspace_cmd::Remove{std::move(fingerprint)};
  }
  if (m.name == "tree") {
    TC_CLI_TAKE(ws, value_of(m, "workspace"));
    // The default "3" goes through parse_u64 just like typed text.
    TC_CLI_TAKE(depth, number_of<std::uint64_t>(m, "max_depth", parse_u64));
    TC_CLI_TAKE(json, flag_of(m, "json"));
    return workspace_cmd::Tree{std::move(ws), depth, json};
  }
  if (m.name == "read") {
    TC_CLI_TAKE(ws, value_of(m, "workspace"));
    TC_CLI_TAKE(path, value_of(m, "path"));
    return workspace_cmd::Read{std::move(ws), std::move(path)};
  }
  return std::unexpected(unknown_subcommand(m.name));
}

// Mirrors add_runtime_args in the same way. The mode and permission texts are passed on without
// being compared to a list of known values.
std::expected<RuntimeCommand, CliError> parse_runtime_command(const Matches& runtime) {
  const Matches* sub = runtime.sub();
  if (!sub) return std::unexpected(no_subcommand());
  const Matches& m = *sub;
  if (m.name == "set") {
    runtime_cmd::Set set;
    TC_CLI_TAKE(provider, value_of(m, "provider"));
    set.provider = std::move(provider);
    set.command = optional_of(m, "command");
    // Repeated options keep all their values in order; with none given the list is empty.
    set.args = list_of(m, "args");
    set.env = list_of(m, "env");
    TC_CLI_TAKE(mode, value_of(m, "mode"));
    set.mode = std::move(mode);
    TC_CLI_TAKE(permission, value_of(m, "permission"));
    set.permission = std::move(permission);
    return set;
  }
  if (m.name == "default") return runtime_cmd::Default{};
  if (m.name == "probe") {
    TC_CLI_TAKE(json, flag_of(m, "json"));
    return runtime_cmd::Probe{json};
  }
  return std::unexpected(unknown_subcommand(m.name));
}

// A null pointer means that no subcommand was matched.
std::expected<ConnectorCommand, CliError> parse_connector_command(const Matches* sub) {
  if (!sub) return std::unexpected(no_subcommand());
  const Matches& m = *sub;
  if (m.name == "login") {
    TC_CLI_TAKE(server, value_of(m, "server"));
    return LoginArgs{std::move(server), optional_of(m, "pairing_code"), optional_of(m, "token"),
                     optional_of(m, "device_label")};
  }
  if (m.name == "workspace") {
    // An error from the nested level is returned unchanged.
    TC_CLI_TAKE(cmd, parse_workspace_command(m));
    return WorkspaceArgs{std::move(cmd)};
  }
  if (m.name == "runtime") {
    TC_CLI_TAKE(cmd, parse_runtime_command(m));
    return RuntimeArgs{std::move(cmd)};
  }
  if (m.name == "status") {
    TC_CLI_TAKE(json, flag_of(m, "json"));
    return connector_cmd::Status{json};
  }
  if (m.name == "sync") {
    TC_CLI_TAKE(dry_run, flag_of(m, "dry_run"));
    return connector_cmd::Sync{dry_run};
  }
  if (m.name == "emit") {
    TC_CLI_TAKE(task_id, number_of<std::int64_t>(m, "task_id", parse_i64));
    TC_CLI_TAKE(event_type, value_of(m, "event_type"));
    TC_CLI_TAKE(content, value_of(m, "content"));
    return EmitArgs{task_id, std::move(event_type), std::move(content), optional_of(m, "status")};
  }
  if (m.name == "run") {
    TC_CLI_TAKE(once, flag_of(m, "once"));
    return connector_cmd::Run{once};
  }
  return std::unexpected(unknown_subcommand(m.name));
}

std::expected<ConnectorCli, CliError> parse_connector_cli(const Matches& matches) {
  // Status is a placeholder that the conversion below overwrites; on failure the whole object is
  // dropped.
  ConnectorCli cli{.config = optional_of(matches, "config"), .command = connector_cmd::Status{}};
  TC_CLI_TAKE(command, parse_connector_command(matches.sub()));
  cli.command = std::move(command);
  return cli;
}

CliExit format_cli_error(const CliError& error, const std::string& program) {
  // The usage line is that of the root, even when the error arose inside a subcommand.
  CommandSpec root = build_connector_cli();
  return CliExit{error.kind, 2, false, render_error(error.message, std::nullopt, render_usage(root, program))};
}

std::variant<ConnectorCli, CliExit> parse_command_line(const std::vector<std::string>& args) {
  // The matcher keeps pointers into this tree while it runs, so root has to stay alive through the
  // call.
  CommandSpec root = build_connector_cli();
  auto matched = match_command_line(root, args);
  // Requested help and version texts leave here too, not just errors.
  if (auto* exit = std::get_if<CliExit>(&matched)) return std::move(*exit);
  auto cli = parse_connector_cli(std::get<Matches>(matched));
  if (!cli) return format_cli_error(cli.error(), program_name(args, root.name));
  return std::move(*cli);
}

}  // namespace tc::cli
