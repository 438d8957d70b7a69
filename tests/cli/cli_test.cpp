#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "cli/connector_cli.h"
#include "common/text.h"

namespace tc::cli {
namespace {

ConnectorCli parse_ok(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/tessaryn-connector");
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    ADD_FAILURE() << "parse failed:\n" << exit->text;
    return ConnectorCli{.command = cli::connector_cmd::Status{}};
  }
  return std::get<ConnectorCli>(parsed);
}

template <typename T>
T command_of(const std::vector<std::string>& args) {
  ConnectorCli cli = parse_ok(args);
  if (const T* c = std::get_if<T>(&cli.command)) return *c;
  ADD_FAILURE() << "other command variant";
  return T{};
}

template <typename T>
T workspace_of(const std::vector<std::string>& args) {
  auto ws = command_of<WorkspaceArgs>(args);
  if (const T* c = std::get_if<T>(&ws.command)) return *c;
  ADD_FAILURE() << "other workspace variant";
  return T{};
}

cli::runtime_cmd::Set runtime_set_of(const std::vector<std::string>& args) {
  auto rt = command_of<RuntimeArgs>(args);
  if (auto* c = std::get_if<cli::runtime_cmd::Set>(&rt.command)) return *c;
  ADD_FAILURE() << "other runtime variant";
  return {};
}

TEST(ParseCommandLine, RootOptionAndFlags) {
  ConnectorCli cli = parse_ok({"--config", "/tmp/c.json", "status"});
  EXPECT_EQ(cli.config, "/tmp/c.json");
  EXPECT_FALSE(std::get<cli::connector_cmd::Status>(cli.command).json);
  EXPECT_FALSE(parse_ok({"status"}).config.has_value());
  EXPECT_EQ(parse_ok({"--config=", "status"}).config, "");

  EXPECT_TRUE(command_of<cli::connector_cmd::Status>({"status", "--json"}).json);
  EXPECT_TRUE(command_of<cli::connector_cmd::Sync>({"sync", "--dry-run"}).dry_run);
  EXPECT_FALSE(command_of<cli::connector_cmd::Run>({"run"}).once);
  EXPECT_TRUE(command_of<cli::connector_cmd::Run>({"run", "--once"}).once);
}

TEST(ParseCommandLine, LoginAndEmit) {
  auto login = command_of<LoginArgs>({"login", "--token", " t ", "--server", "https://h/", "--pairing-code", "P"});
  EXPECT_EQ(login.server, "https://h/");
  EXPECT_EQ(login.token, " t ");
  EXPECT_EQ(login.pairing_code, "P");
  EXPECT_FALSE(login.device_label.has_value());
  EXPECT_EQ(command_of<LoginArgs>({"login", "--server", "s", "--device-label="}).device_label, "");

  auto emit = command_of<EmitArgs>({"emit", "--task-id", "42", "--content", "hi"});
  EXPECT_EQ(emit.task_id, 42);
  EXPECT_EQ(emit.event_type, "run");
  EXPECT_EQ(emit.content, "hi");
  EXPECT_FALSE(emit.status.has_value());

  emit = command_of<EmitArgs>({"emit", "--task-id=-7", "--content=", "--status", "done", "--event-type", "x"});
  EXPECT_EQ(emit.task_id, -7);
  EXPECT_EQ(emit.content, "");
  EXPECT_EQ(emit.status, "done");
  EXPECT_EQ(emit.event_type, "x");
  EXPECT_EQ(command_of<EmitArgs>({"emit", "--task-id", "+7", "--content", ""}).task_id, 7);
  EXPECT_EQ(command_of<EmitArgs>({"emit", "--task-id", "9223372036854775807", "--content", "-"}).task_id,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(command_of<EmitArgs>({"emit", "--task-id=-9223372036854775808", "--content", "c"}).task_id,
            std::numeric_limits<std::int64_t>::min());
}

TEST(ParseCommandLine, WorkspaceSubcommands) {
  auto set = workspace_of<cli::workspace_cmd::Set>({"workspace", "set", "/w", "--label", "L"});
  auto add = workspace_of<cli::workspace_cmd::Set>({"workspace", "add", "/w", "--label", "L"});
  EXPECT_EQ(set.path, "/w");
  EXPECT_EQ(set.label, "L");
  EXPECT_EQ(add.path, set.path);
  EXPECT_EQ(add.label, set.label);
  EXPECT_FALSE(workspace_of<cli::workspace_cmd::Set>({"workspace", "set", "/w"}).label.has_value());

  EXPECT_TRUE(workspace_of<cli::workspace_cmd::Probe>({"workspace", "probe", "--json", "/p"}).json);
  EXPECT_FALSE(workspace_of<cli::workspace_cmd::List>({"workspace", "list"}).json);
  EXPECT_EQ(workspace_of<cli::workspace_cmd::Remove>({"workspace", "remove", "fp"}).fingerprint, "fp");
  // "--" ends the options, so a value that begins with "-" can still be given.
  EXPECT_EQ(workspace_of<cli::workspace_cmd::Remove>({"workspace", "remove", "--", "-fp"}).fingerprint, "-fp");

  EXPECT_EQ(workspace_of<cli::workspace_cmd::Tree>({"workspace", "tree", "w"}).max_depth, 3u);
  EXPECT_EQ(workspace_of<cli::workspace_cmd::Tree>({"workspace", "tree", "w", "--max-depth", "0"}).max_depth, 0u);
  EXPECT_EQ(workspace_of<cli::workspace_cmd::Tree>({"workspace", "tree", "--max-depth=+7", "w"}).max_depth, 7u);
  EXPECT_EQ(workspace_of<cli::workspace_cmd::Tree>({"workspace", "tree", "w", "--max-depth", "18446744073709551615"})
                .max_depth,
            std::numeric_limits<std::uint64_t>::max());

  auto read = workspace_of<cli::workspace_cmd::Read>({"workspace", "read", "ws", "src/a.txt"});
  EXPECT_EQ(read.workspace, "ws");
  EXPECT_EQ(read.path, "src/a.txt");
}

TEST(ParseCommandLine, RuntimeSubcommands) {
  auto set = runtime_set_of({"runtime", "set", "--provider", "codex-cli"});
  EXPECT_EQ(set.provider, "codex-cli");
  EXPECT_FALSE(set.command.has_value());
  EXPECT_TRUE(set.args.empty());
  EXPECT_TRUE(set.env.empty());
  EXPECT_EQ(set.mode, "exec");
  EXPECT_EQ(set.permission, "default");

  set = runtime_set_of({"runtime", "set", "--arg", "one", "--provider", " P ", "--env", "A=1", "--arg", "two",
                        "--env", "A=2", "--env", "NOEQ", "--arg=--verbose", "--command=", "--mode", "m"});
  EXPECT_EQ(set.provider, " P ");
  EXPECT_EQ(set.args, (std::vector<std::string>{"one", "two", "--verbose"}));
  EXPECT_EQ(set.env, (std::vector<std::string>{"A=1", "A=2", "NOEQ"}));
  EXPECT_EQ(set.command, "");
  EXPECT_EQ(set.mode, "m");

  auto rt = command_of<RuntimeArgs>({"runtime", "default"});
  EXPECT_TRUE(std::holds_alternative<cli::runtime_cmd::Default>(rt.command));
  rt = command_of<RuntimeArgs>({"runtime", "probe"});
  EXPECT_FALSE(std::get<cli::runtime_cmd::Probe>(rt.command).json);
}

TEST(ParseCommandLine, StrictIntegers) {
  struct Case {
    const char* text;
    bool i64_ok;
    bool u64_ok;
  };
  const Case cases[] = {
      {"0", true, true},          {"+12", true, true},    {"-12", true, false},
      {"", false, false},         {"+", false, false},    {"-", false, false},
      {"0x10", false, false},     {" 5", false, false},   {"5 ", false, false},
      {"1.5", false, false},      {"1e3", false, false},  {"+-5", false, false},
      {"--5", false, false},      {"٣", false, false},
      {"9223372036854775808", false, true},
      {"-9223372036854775809", false, false},
      {"18446744073709551616", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::holds_alternative<std::int64_t>(parse_i64(c.text)), c.i64_ok) << c.text;
    EXPECT_EQ(std::holds_alternative<std::uint64_t>(parse_u64(c.text)), c.u64_ok) << c.text;
  }
  EXPECT_EQ(std::get<std::string>(parse_i64("9223372036854775808")), "number is out of the signed 64-bit range");
}

// The conversion keeps its own checks for matches the parser would never give.
TEST(ParseCommandLine, ConversionErrors) {
  EXPECT_EQ(parse_connector_command(nullptr).error().message, "a subcommand is required but one was not provided");
  Matches bogus{.name = "bogus"};
  EXPECT_EQ(parse_connector_command(&bogus).error().message, "the subcommand 'bogus' wasn't recognized");
  Matches emit{.name = "emit", .values = {{"content", {"c"}}, {"event_type", {"run"}}}};
  auto err = parse_connector_command(&emit).error();
  EXPECT_EQ(err.message, "the following required argument was not provided: task_id");
  EXPECT_EQ(err.kind, CliErrorKind::MissingRequiredArgument);
  Matches tree{.name = "workspace", .subcommand = {Matches{.name = "tree", .values = {{"workspace", {"w"}}}}}};
  EXPECT_EQ(parse_connector_command(&tree).error().message,
            "the following required argument was not provided: max_depth");

  CliExit exit = format_cli_error(err, "tessaryn-connector");
  EXPECT_EQ(exit.status, 2);
  EXPECT_FALSE(exit.to_stdout);
  EXPECT_EQ(exit.text,
            "error: the following required argument was not provided: task_id\n\n"
            "Usage: tessaryn-connector [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
}

}  // namespace
}  // namespace tc::cli
