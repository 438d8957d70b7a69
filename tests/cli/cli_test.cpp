#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "build_config.h"
#include "cli/connector_cli.h"
#include "common/text.h"
#include "support/harness.h"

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

// Every outcome other than a parsed command line, through the real binary.
TEST(CommandLineOutcomes, StatusStreamAndText) {
  enum Stream { Out, Err };
  struct Case {
    std::vector<std::string> args;
    int status;
    Stream stream;
    std::vector<std::string> texts;  // each must appear on that stream
  };
  const std::string root_usage = "Usage: tessaryn-connector [OPTIONS] <COMMAND>";
  std::vector<Case> cases = {
      // Help and version.
      {{}, 2, Err, {"Local connector for Tessaryn Coding Workbench", root_usage, "Commands:", "  login ", "  help "}},
      {{"--help"}, 0, Out, {"Local connector for Tessaryn Coding Workbench", root_usage, "--config <CONFIG>", "-V, --version"}},
      {{"-h"}, 0, Out, {root_usage}},
      {{"help"}, 0, Out, {root_usage}},
      {{"--config", "c", "--help"}, 0, Out, {root_usage}},
      {{"help", "emit"}, 0, Out, {"Usage: tessaryn-connector emit [OPTIONS] --task-id <TASK_ID> --content <CONTENT>", "[default: run]"}},
      {{"help", "workspace", "tree"}, 0, Out, {"Usage: tessaryn-connector workspace tree [OPTIONS] <WORKSPACE>", "--max-depth <MAX_DEPTH>", "[default: 3]"}},
      {{"workspace", "help", "read"}, 0, Out, {"Usage: tessaryn-connector workspace read <WORKSPACE> <PATH>"}},
      {{"runtime", "set", "--help"}, 0, Out, {"Set the runtime provider. Defaults remain compatible with DeepSeek-TUI", "[default: default]"}},
      {{"emit", "--help"}, 0, Out, {"Append a task event to Oskel"}},
      {{"workspace"}, 2, Err, {"Usage: tessaryn-connector workspace <COMMAND>", "set, add", "  help "}},
      {{"runtime"}, 2, Err, {"Usage: tessaryn-connector runtime <COMMAND>", "Probe the configured runtime and print a structured status"}},
      // Errors.
      {{"--config", "x"}, 2, Err, {"error: 'tessaryn-connector' requires a subcommand", "[subcommands: login, workspace, runtime, status, sync, emit, run, help]", root_usage}},
      {{"wrkspace"}, 2, Err, {"unrecognized subcommand 'wrkspace'", "tip: a similar subcommand exists: 'workspace'", root_usage}},
      {{"statsu"}, 2, Err, {"'status'"}},
      {{"workspace", "lst"}, 2, Err, {"unrecognized subcommand 'lst'", "'list'", "Usage: tessaryn-connector workspace <COMMAND>"}},
      {{"help", "wrkspace"}, 2, Err, {"unrecognized subcommand 'wrkspace'", "'workspace'"}},
      {{"status", "--config", "x"}, 2, Err, {"unexpected argument '--config' found", "Usage: tessaryn-connector status [OPTIONS]"}},
      {{"status", "--version"}, 2, Err, {"unexpected argument '--version' found"}},
      {{"status", "--jsn"}, 2, Err, {"unexpected argument '--jsn' found", "'--json'"}},
      {{"status", "sync"}, 2, Err, {"unexpected argument 'sync' found"}},
      {{"-x"}, 2, Err, {"unexpected argument '-x' found"}},
      {{"runtime", "default", "--json"}, 2, Err, {"unexpected argument '--json' found", "Usage: tessaryn-connector runtime default"}},
      {{"workspace", "set", "a", "b"}, 2, Err, {"unexpected argument 'b' found"}},
      {{"status", "--json", "--json"}, 2, Err, {"the argument '--json' cannot be used multiple times"}},
      {{"--config", "a", "--config", "b", "status"}, 2, Err, {"'--config <CONFIG>' cannot be used multiple times"}},
      {{"runtime", "set", "--provider", "a", "--provider=b"}, 2, Err, {"'--provider <PROVIDER>' cannot be used multiple times"}},
      {{"status", "--json=false"}, 2, Err, {"unexpected value 'false' for '--json'"}},
      {{"login"}, 2, Err, {"the following required arguments were not provided:\n  --server <SERVER>\n"}},
      {{"emit"}, 2, Err, {"  --task-id <TASK_ID>\n  --content <CONTENT>\n"}},
      {{"runtime", "set"}, 2, Err, {"--provider <PROVIDER>"}},
      {{"workspace", "read", "w"}, 2, Err, {"not provided:\n  <PATH>\n"}},
      {{"workspace", "remove"}, 2, Err, {"<FINGERPRINT>"}},
      {{"workspace", "tree"}, 2, Err, {"<WORKSPACE>"}},
      {{"emit", "--content", "c", "--task-id"}, 2, Err, {"a value is required for '--task-id <TASK_ID>' but none was supplied"}},
      {{"emit", "--task-id", "-7", "--content", "c"}, 2, Err, {"a value is required for '--task-id <TASK_ID>'"}},
      {{"runtime", "set", "--provider", "p", "--arg", "--verbose"}, 2, Err, {"a value is required for '--arg <ARGS>'"}},
      {{"emit", "--task-id", "9223372036854775808", "--content", "c"}, 2, Err, {"invalid value '9223372036854775808' for '--task-id <TASK_ID>'"}},
      {{"emit", "--task-id", "abc", "--content", "c"}, 2, Err, {"invalid value 'abc' for '--task-id <TASK_ID>'"}},
      {{"emit", "--task-id=0x10", "--content", "c"}, 2, Err, {"invalid value '0x10'"}},
      {{"workspace", "tree", "w", "--max-depth=-1"}, 2, Err, {"invalid value '-1' for '--max-depth <MAX_DEPTH>'"}},
      {{"workspace", "tree", "w", "--max-depth", "1.5"}, 2, Err, {"invalid value '1.5'"}},
      {{"workspace", "tree", "w", "--max-depth", "abc"}, 2, Err, {"invalid value 'abc'"}},
  };
  // Bytes that are no UTF-8 reach a program only where arguments are bytes.
  if (std::filesystem::path::preferred_separator == '/') {
    cases.push_back({{"status", "\xff"}, 2, Err, {"invalid UTF-8"}});
    cases.push_back({{"--config", "bad\xc3", "status"}, 2, Err, {"invalid UTF-8"}});
  }
  // The program is named as it was started ("tessaryn-connector.exe" on Windows).
  const std::string program = test::connector_binary().filename().string();
  for (Case& c : cases)
    for (std::string& t : c.texts)
      for (std::size_t at = 0; (at = t.find("tessaryn-connector", at)) != std::string::npos; at += program.size())
        t.replace(at, 18, program);
  test::TempDir home;
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    auto r = test::run_connector(home.path(), c.args);
    EXPECT_EQ(r.exit_code, c.status);
    const std::string& text = c.stream == Out ? r.out : r.err;
    const std::string& other = c.stream == Out ? r.err : r.out;
    EXPECT_EQ(other, "");
    for (const auto& t : c.texts) EXPECT_NE(text.find(t), std::string::npos) << "missing: " << t << "\n" << text;
    if (c.status == 2 && text.starts_with("error: ")) {
      EXPECT_TRUE(text.ends_with("\nFor more information, try '--help'.\n")) << text;
    }
  }
  // Nothing was read or written before these exits.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// What crosses the system's boundary: arguments with quotes, spaces, a final
// backslash and non-ASCII text reach the parser as they were given (on
// Windows through the wide command line), and standard output carries UTF-8
// bytes with lines that end in LF alone (on Windows in binary mode).
TEST(CommandLineOutcomes, ArgumentsAndOutputCrossTheSystemBoundaryIntact) {
  test::TempDir home;
  const std::string word = "say \"hi\" \xE4\xB8\xAD\xE6\x96\x87 tail\\";
  auto r = test::run_connector(home.path(), {word});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unrecognized subcommand '" + word + "'"), std::string::npos) << r.err;

  const std::string label = "B\xC3\xBCro \xE4\xB8\xAD\xE6\x96\x87";
  const auto config = home.path() / path_from_utf8("\xE9\x85\x8D\xE7\xBD\xAE dir") / "config.json";
  test::write_file(config, R"({"server_url": null, "device_id": "dev-1", "device_label": ")" + label +
                               R"(", "token": null, "workspaces": []})");
  r = test::run_connector(home.path(), {"--config", path_text(config), "status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  \"device_label\": \"" + label + "\",\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

TEST(CommandLineOutcomes, VersionLine) {
  test::TempDir home;
  for (const char* flag : {"--version", "-V"}) {
    auto r = test::run_connector(home.path(), {flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tessaryn-connector " TC_VERSION_TEXT "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace tc::cli
