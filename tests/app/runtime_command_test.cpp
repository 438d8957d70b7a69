/*
 * Runs the runtime command and the runtime switch in a sandbox folder and checks the returned
 * result, the printed text and the configuration, both in memory and in config.json. The fixture
 * writes a marker text to the file first, so an untouched file can be told from a rewritten one.
 * Programs placed in the sandbox decide what detection and probing find. A set is validated and
 * then saved; a switch also checks the runtime after saving and puts the previous settings back if
 * it is not ready.
 */
#include <gtest/gtest.h>

#include "app/runtime_command.h"
#include "common/json.h"
#include "common/text.h"
#include "runtime/discovery/settings.h"
#include "support/runtime_sandbox.h"

namespace tc {
namespace {

namespace fs = std::filesystem;
using test::RuntimeSandbox;

const test::Answer kWorks{0, "v 1.0\n"};
// Tests compare the file with this exact text to see whether a save took place, so it must differ
// from what a save writes.
constexpr const char* kOriginal = "{\"original\": true}";

cli::runtime_cmd::Set set_args(const std::string& provider) {
  cli::runtime_cmd::Set s;
  s.provider = provider;
  return s;
}

struct RuntimeSubcommand : ::testing::Test {
  RuntimeSandbox box;
  // Declared after `box` because its initializer reads `box.dir`. The save-failure tests point it
  // at a place that cannot be written.
  fs::path config_path = box.dir / "config.json";
  config::ConnectorConfig config;

  RuntimeSubcommand() {
    config.device_id = "dev-1";
    test::write_file(config_path, kOriginal);
  }

  // The command's result and what it wrote to standard output.
  std::pair<Result<void>, std::string> run(cli::RuntimeCommand cmd) {
    // The capture has to be ended by GetCapturedStdout before another one starts, so nothing
    // between the two may return early.
    testing::internal::CaptureStdout();
    auto r = app::run_runtime_command(config_path, config, cli::RuntimeArgs{std::move(cmd)});
    return {std::move(r), testing::internal::GetCapturedStdout()};
  }

  // A failed command changes neither the configuration nor the file, and prints nothing.
  void expect_failure(cli::RuntimeCommand cmd, const std::string& message) {
    // Copied first because the command works on `config` itself and could change it before
    // failing.
    config::ConnectorConfig before = config;
    auto [r, out] = run(std::move(cmd));
    // Stops this helper, not the calling test, and guards the read of `r.error()` below.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), message);
    EXPECT_EQ(out, "");
    EXPECT_EQ(config, before);
    EXPECT_EQ(test::read_file(config_path), kOriginal);
  }

  bool saved() { return test::read_file(config_path) != kOriginal; }
  // What "config.json" holds now.
  config::RuntimeConfig stored() {
    auto loaded = config::load_config(config_path);
    EXPECT_TRUE(loaded) << loaded.error().full();
    // A failed load falls back to defaults so the test can go on. The EXPECT above still fails it,
    // even where defaults are the expected value.
    return loaded ? loaded->runtime : config::RuntimeConfig{};
  }
};

TEST_F(RuntimeSubcommand, SetClaudeDetectsTheCommand) {
  fs::path claude = box.program("claude", kWorks);
  // Provider, permission and mode are normalized: " Claude " becomes "claude-code", "Full_Access"
  // becomes "full-access" and " exec " becomes "exec".
  auto args = set_args(" Claude ");
  args.permission = "Full_Access";
  args.mode = " exec ";
  auto [r, out] = run(args);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(out, "runtime provider set to claude-code (command auto-detected)\n");
  // The values stand in the order provider, command, arguments, environment, mode, permission.
  EXPECT_EQ(config.runtime, (config::RuntimeConfig{"claude-code", claude.string(), {}, {}, "exec", "full-access"}));
  EXPECT_EQ(stored(), config.runtime);
}

TEST_F(RuntimeSubcommand, SetCodexWithAndWithoutCommand) {
  auto args = set_args("CODEX-CLI");
  // An absolute path on this system ("/opt/..." has no drive on Windows) is
  // kept as written.
  const std::string command = " " + path_utf8(box.dir / "my codex") + " ";
  // No program is created at this path, so the set succeeds without the command having to exist.
  args.command = command;
  args.args = {"--x", "--y"};
  // Entries split at the first "=", otherwise "A=b=c" would leave a key "A=b". Keys are trimmed ("
  // B " gives "B"), values keep their spaces, and the last entry for a key wins, so A ends as "
  // later ".
  args.env = {" B =1", "A=b=c", "A= later "};
  auto [r, out] = run(args);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(out, "runtime provider set to codex-cli\n");
  EXPECT_EQ(config.runtime, (config::RuntimeConfig{"codex-cli", command, {"--x", "--y"},
                                           {{"A", " later "}, {"B", "1"}}, "exec", "default"}));
  EXPECT_EQ(stored(), config.runtime);

  fs::path codex = box.program("codex", kWorks);
  // A command of blanks counts as none given, so detection runs and finds the program just added.
  args.command = "   ";
  auto [r2, out2] = run(args);
  ASSERT_TRUE(r2);
  EXPECT_EQ(out2, "runtime provider set to codex-cli (command auto-detected)\n");
  EXPECT_EQ(config.runtime.command, codex.string());
}

TEST_F(RuntimeSubcommand, SetDeepseekStoresNoCommand) {
  // An old command must not survive: a set replaces the runtime settings as a whole. The set also
  // succeeds with no DeepSeek program in the sandbox.
  config.runtime.command = "/old";
  auto [r, out] = run(set_args("deepseek"));
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "runtime provider set to deepseek-tui\n");
  EXPECT_EQ(config.runtime, (config::RuntimeConfig{"deepseek-tui", std::nullopt, {}, {}, "exec", "default"}));
}

TEST_F(RuntimeSubcommand, SetErrorsLeaveEverythingUnchanged) {
  // "codex" is not accepted as a short form of "codex-cli", unlike "claude" and "deepseek". A
  // blank name is trimmed, which leaves nothing after the colon.
  expect_failure(set_args("codex"), "unsupported runtime provider: codex");
  expect_failure(set_args("   "), "unsupported runtime provider: ");
  auto bad_env = set_args("deepseek-tui");
  // One malformed entry rejects the whole set, although "A=1" before it is valid.
  bad_env.env = {"A=1", "NOEQUALS"};
  expect_failure(bad_env, "runtime env must be KEY=VALUE: NOEQUALS");
  auto bad_perm = set_args("codex-cli");
  bad_perm.permission = "read-only";
  // Detection comes before the permission check.
  expect_failure(bad_perm, "CodeX CLI is not installed or not on PATH");
  // With the program present, the same arguments pass detection and reach the permission check.
  box.program("codex", kWorks);
  expect_failure(bad_perm,
                 "unsupported runtime permission: read-only. Supported values: default, auto-review, full-access");
  expect_failure(set_args("claude-code"), "Claude Code CLI is not installed or not on PATH");
}

TEST_F(RuntimeSubcommand, SaveFailureIsReported) {
  config_path = box.dir / "missing-folder" / "sub" / "config.json";
  fs::create_directories(box.dir / "missing-folder");
  // A plain file named "sub" stands where the parent folder would be, so the save cannot succeed.
  // The empty output shows that the success line is printed only after a save.
  test::write_file(box.dir / "missing-folder" / "sub", "a file, not a folder");
  auto [r, out] = run(set_args("deepseek-tui"));
  EXPECT_FALSE(r);
  EXPECT_EQ(out, "");
}

TEST_F(RuntimeSubcommand, DefaultRestoresTheDefaults) {
  config.runtime = config::RuntimeConfig{"codex-cli", "/x", {"a"}, {{"K", "V"}}, "chat", "default"};
  // The model lies outside the runtime settings, so a reset must leave it alone.
  config.runtime_model = "kept";
  auto [r, out] = run(cli::runtime_cmd::Default{});
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "runtime provider reset to deepseek-tui\n");
  EXPECT_EQ(config.runtime, config::RuntimeConfig{});
  EXPECT_EQ(config.runtime_model, "kept");
  EXPECT_EQ(stored(), config::RuntimeConfig{});
}

TEST_F(RuntimeSubcommand, ProbePrintsTheStatus) {
  config.runtime.provider = "codex-cli";
  box.program("codex", kWorks);
  auto [r, out] = run(cli::runtime_cmd::Probe{false});
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "codex-cli: ready (v 1.0)\n");

  // No such program is in the sandbox, which gives the missing_binary status.
  config.runtime.provider = "deepseek-tui";
  auto [r2, out2] = run(cli::runtime_cmd::Probe{false});
  ASSERT_TRUE(r2);  // an unusable runtime is a result, not an error
  EXPECT_TRUE(out2.starts_with("deepseek-tui: missing_binary - DeepSeek-TUI runtime was not found.")) << out2;

  config.runtime.provider = "codex-cli";
  // True selects the JSON form, where a ready runtime has a null message instead of leaving the
  // key out.
  auto [r3, out3] = run(cli::runtime_cmd::Probe{true});
  ASSERT_TRUE(r3);
  EXPECT_EQ(out3,
            "{\n  \"provider\": \"codex-cli\",\n  \"available\": true,\n  \"status\": \"ready\",\n"
            "  \"version\": \"v 1.0\",\n  \"message\": null\n}\n");
  EXPECT_FALSE(saved());
}

TEST_F(RuntimeSubcommand, SwitchKeepsAReadyRuntime) {
  box.program("deepseek-tui", {0, "deepseek-tui 0.8.40\n"});
  config.runtime = config::RuntimeConfig{"claude-code", "/c", {"a"}, {{"K", "V"}}, "chat", "default"};
  testing::internal::CaptureStdout();
  auto status = app::switch_runtime(config_path, config, " DeepSeek ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "runtime provider set to deepseek-tui\n");
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ((*status)["status"], "ready");
  // A switch grants "full-access", while a plain set without a permission stores "default". The
  // old command, arguments, environment and mode are all dropped.
  EXPECT_EQ(config.runtime, (config::RuntimeConfig{"deepseek-tui", std::nullopt, {}, {}, "exec", "full-access"}));
  EXPECT_EQ(stored(), config.runtime);
  EXPECT_EQ(app::runtime_switch_completed_detail(config, *status),
            "provider=deepseek-tui cli=DeepSeek-TUI status=ready command_configured=false");
}

TEST_F(RuntimeSubcommand, SwitchUndoesARuntimeThatIsNotReady) {
  config::RuntimeConfig previous{"codex-cli", "/c", {"a"}, {{"K", "V"}}, "chat", "default"};
  config.runtime = previous;
  testing::internal::CaptureStdout();
  auto status = app::switch_runtime(config_path, config, "deepseek-tui");
  // The success line appears although the switch fails, because the new provider is saved and
  // announced before its readiness is checked.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "runtime provider set to deepseek-tui\n");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().full().starts_with("DeepSeek-TUI runtime was not found.")) << status.error().full();
  EXPECT_EQ(config.runtime, previous);
  EXPECT_EQ(stored(), previous);  // rewritten with the previous settings
}

TEST_F(RuntimeSubcommand, SwitchFollowsTheProviderOverride) {
  box.program("deepseek-tui", {0, "deepseek-tui 0.8.40\n"});
  // The override decides which runtime is checked after the save. The requested one is installed,
  // yet the switch fails and is undone because codex-cli is not.
  box.env.set("TESSARYN_CONNECTOR_RUNTIME_PROVIDER", "codex-cli");  // not installed
  config::RuntimeConfig previous = config.runtime;
  testing::internal::CaptureStdout();
  auto status = app::switch_runtime(config_path, config, "deepseek-tui");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(status);
  EXPECT_EQ(config.runtime, previous);
}

TEST_F(RuntimeSubcommand, SwitchFailuresBeforeTheSave) {
  config::ConnectorConfig before = config;
  // Neither a missing provider nor a failed detection reaches the save, so there is nothing to
  // undo and the marker text stays.
  auto missing = app::switch_runtime(config_path, config, std::nullopt);
  EXPECT_EQ(missing.error().full(), "runtime.set missing provider");
  auto claude = app::switch_runtime(config_path, config, "claude-code");
  EXPECT_EQ(claude.error().full(), "Claude Code CLI is not installed or not on PATH");
  EXPECT_EQ(config, before);
  EXPECT_EQ(test::read_file(config_path), kOriginal);
}

TEST_F(RuntimeSubcommand, SwitchSaveFailureKeepsMemoryInStepWithTheFile) {
  // The runtime is installed, so the blocked path below is what makes the switch fail.
  box.program("deepseek-tui", {0, "deepseek-tui 0.8.40\n"});
  config_path = box.dir / "not-a-folder" / "config.json";
  test::write_file(box.dir / "not-a-folder", "x");
  config::RuntimeConfig previous{"codex-cli", "/c", {}, {}, "exec", "default"};
  config.runtime = previous;
  auto status = app::switch_runtime(config_path, config, "deepseek-tui");
  EXPECT_FALSE(status);
  EXPECT_EQ(config.runtime, previous);
}

TEST(RuntimeSwitchDetail, Texts) {
  RuntimeSandbox box;
  config::ConnectorConfig config;
  config.runtime.provider = " Codex-CLI ";
  EXPECT_EQ(app::runtime_switch_requested_detail(config, std::nullopt),
            "provider=<missing> cli=local runtime current_provider=codex-cli");
  // The provider is trimmed and lower-cased but not resolved to "claude-code"; only the cli label
  // is looked up from the alias.
  EXPECT_EQ(app::runtime_switch_requested_detail(config, " Claude "),
            "provider=claude cli=Claude Code current_provider=codex-cli");
  // A blank provider reads as missing, and just the outermost context of the error is shown, not
  // "cause".
  EXPECT_EQ(app::runtime_switch_failed_detail("  ", Error("cause").context("outer")),
            "provider=<missing> cli=local runtime error=outer");
  config.runtime.command = "/x";
  // The provider in the completed text comes from this status, not from the configuration, which
  // still says " Codex-CLI ". Whether a command is configured does come from the configuration.
  Json status = {{"provider", "claude-code"}, {"status", "ready"}};
  EXPECT_EQ(app::runtime_switch_completed_detail(config, status),
            "provider=claude-code cli=Claude Code status=ready command_configured=true");
}

}  // namespace
}  // namespace tc
