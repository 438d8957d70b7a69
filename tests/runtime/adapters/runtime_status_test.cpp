/*
 * Checks the status record that probe_runtime builds for a configured runtime, by writing scripted
 * programs into a sandbox and comparing the record's keys, values and messages. A test fills the
 * fixture's config, writes the programs it needs and calls probe(), which sets the provider and
 * passes the same config on. Discovery runs a program's --version before the probe does, so a
 * failure of the probe's own run is staged with a program that passes once and then changes. The
 * config lasts for the whole test, so a later step inherits the command, environment and server
 * URL an earlier one left.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "runtime/adapters/runtime_status.h"
#include "runtime/discovery/version_run.h"
#include "support/runtime_sandbox.h"
#include "support/scripted_runtime.h"

namespace tc {
using namespace tc::adapters;
namespace {

namespace fs = std::filesystem;
using test::RuntimeSandbox;
using test::RuntimeScript;

// Names come out in the object's own order, so a comparison with a list checks the order of the
// record's fields as well as their presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Opens the message of a failure that has no fixed text of its own, with the cause after it. The
// "failed" row below expects it with nothing added, because that script writes to standard output
// only and the Codex detail is not taken from there.
const std::string kGeneric =
    "Local AI coding runtime failed. Check the connector terminal output and runtime configuration. Detail: ";

// GoogleTest makes a new fixture for each test, so neither programs nor settings pass from one
// test to another.
struct ProbeFixture : ::testing::Test {
  RuntimeSandbox box;
  config::ConnectorConfig config;
  Json probe(const std::string& provider) {
    // A provider set in the environment wins over this one, as UnsupportedProvider shows.
    config.runtime.provider = provider;
    return probe_runtime(config);
  }
  // A scripted runtime on PATH.
  fs::path runtime(const std::string& name, const RuntimeScript& script) {
    // The path returned is what tests put in config.runtime.command, or remove before writing a
    // replacement.
    return test::write_runtime(box.bin / name, script);
  }
  // A runtime whose first --version passes discovery and which then changes
  // itself, so that the probe's own run is a fresh one that runs `then`.
  fs::path passes_once(const std::string& name, const RuntimeScript& then) {
    // CodexVersionRun calls this twice for "codex", with the same flag path. Removing the file
    // lets the second script begin with its passing run too.
    fs::path flag = box.dir / ("passed-" + name);
    fs::remove(flag);
    return runtime(name, RuntimeScript().pass_once(flag).then(then));
  }
};

TEST_F(ProbeFixture, UnsupportedProvider) {
  // "claude" is asked for below, yet the record names "codex": the variable decides. The whole
  // text is compared, which also fixes the field order and the null version.
  box.env.set("TESSARYN_CONNECTOR_RUNTIME_PROVIDER", "codex");
  EXPECT_EQ(dump_compact(probe("claude")),
            R"({"provider":"codex","available":false,"status":"exec_failed","version":null,)"
            R"("message":"unsupported runtime provider: codex"})");
  // With the variable gone the configured value counts again. An empty provider is reported as
  // unsupported, with nothing after the colon, and not replaced by a default.
  box.env.unset("TESSARYN_CONNECTOR_RUNTIME_PROVIDER");
  EXPECT_EQ(probe("").at("message"), "unsupported runtime provider: ");
}

// A version is trimmed at its two ends only, so the line break and indent inside "codex 0.9\n
// second line" stay. A run that exits 0 without output is still ready, with a null version, and a
// byte that is not UTF-8 becomes U+FFFD. Text about login on standard error selects login_required
// and its fixed message, whatever the detail was.
TEST_F(ProbeFixture, CodexVersionRun) {
  struct Case {
    const char* name;
    RuntimeScript script;
    std::string status;
    Json version;
    Json message;
  } cases[] = {
      {"blank lines around", RuntimeScript().write("\n  codex 0.9\n  second line \n\n"), "ready",
       "codex 0.9\n  second line", nullptr},
      {"no output", RuntimeScript().exit(0), "ready", nullptr, nullptr},
      {"not UTF-8", RuntimeScript().write("codex \xff\n"), "ready", "codex \xEF\xBF\xBD", nullptr},
      {"failed", RuntimeScript().out("on stdout only").exit(1), "exec_failed", nullptr, kGeneric},
      {"login", RuntimeScript().err(" Please login first ").exit(3), "login_required", nullptr,
       "CodeX CLI needs local login. Run `codex login` in a local terminal, then restart `tessaryn-connector run`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The version run passes discovery's own check only when it exits 0, so configure it.
    fs::path codex = runtime("codex", c.script);
    config.runtime.command = path_text(codex);
    Json status;
    if (c.status == "ready") {
      status = probe("codex-cli");
    } else {
      // Discovery skips a failing candidate, so point it at a wrapper that passes once.
      passes_once("codex", c.script);
      // The wrapper is written to the path config.runtime.command already holds, so the command
      // needs no second setting.
      status = probe("codex-cli");
    }
    EXPECT_EQ(keys(status), (std::vector<std::string>{"provider", "available", "status", "version", "message"}));
    EXPECT_EQ(status.at("provider"), "codex-cli");
    EXPECT_EQ(status.at("status"), c.status);
    EXPECT_EQ(status.at("available"), c.status == "ready");
    EXPECT_EQ(status.at("version"), c.version);
    EXPECT_EQ(status.at("message"), c.message);
  }
}

// No program is written and no command is set, so discovery has no candidate. Codex reports this
// as exec_failed with a detail, where DeepSeek-TUI has a missing_binary status.
TEST_F(ProbeFixture, CodexNotFound) {
  Json status = probe("codex-cli");
  EXPECT_EQ(status.at("status"), "exec_failed");
  EXPECT_EQ(status.at("message"), kGeneric + "CodeX CLI is not installed or not on PATH");
}

TEST_F(ProbeFixture, HangingVersionRunIsStoppedAndSaysSo) {
  // Half a second keeps the hanging runs short. The last line sets 30 seconds again for the tests
  // that follow, so keep the checks between as EXPECT: a failed ASSERT would return before
  // reaching it.
  discovery::set_version_run_timeout(std::chrono::milliseconds(500));
  // Its grandchild holds the output pipes: the run is ended with its tree.
  config.runtime.command =
      path_text(passes_once("codex", RuntimeScript().grandchild_holding_streams(box.dir / "grandchild").hang()));
  Json status = probe("codex-cli");
  EXPECT_EQ(status.at("status"), "exec_failed");
  EXPECT_NE(status.at("message").get<std::string>().find("timed out"), std::string::npos) << status;

  // Hanging already in discovery: the user learns that it hung, not that it is missing.
  for (const char* provider : {"codex-cli", "claude-code"}) {
    fs::path hanging = runtime(provider == std::string("codex-cli") ? "codex" : "claude", RuntimeScript().hang());
    // The command still names the codex file from the first part. Cleared, it leaves discovery to
    // find each program by its name.
    config.runtime.command.reset();
    status = probe(provider);
    EXPECT_EQ(status.at("status"), "exec_failed") << provider;
    // The limit is shown in whole seconds, so 500 ms reads as 0; a limit of 1000 ms or more would
    // change this text.
    EXPECT_EQ(status.at("message"), kGeneric + (provider == std::string("codex-cli") ? "CodeX CLI" : "Claude Code") +
                                        " at '" + path_text(hanging) +
                                        "' timed out after 0 seconds waiting for --version; the runtime was stopped")
        << provider;
  }
  discovery::set_version_run_timeout(std::chrono::seconds(30));
}

TEST_F(ProbeFixture, AnNpmShimIsProbedTheWayDiscoveryRanIt) {
  // claude.cmd names node and its script; discovery runs "node cli.js --version".
  fs::path npm = box.dir / "npm";
  fs::create_directories(npm / "node_modules" / "pkg");
  test::write_file(npm / "node_modules" / "pkg" / "cli.js", "// cli\n");
  test::write_file(npm / "claude.cmd", "@ECHO off\r\n\"%_prog%\"  \"%dp0%/node_modules/pkg/cli.js\" %*\r\n");
  // This node writes down its arguments and answers with a version, so the test sees both what was
  // run and what was made of the answer.
  runtime("node", RuntimeScript().args_to(box.dir / "node-args").out("2.1.348 (Claude Code)"));
  config.runtime.command = path_text(npm / "claude.cmd");
  config.runtime_model = "m";
  Json status = probe("claude-code");
  EXPECT_EQ(status.at("status"), "ready") << status;
  EXPECT_EQ(status.at("version"), "2.1.348 (Claude Code)");
  // The shim's folder is joined with the platform's separator, while the rest of the script path
  // keeps the slashes written in the shim. On Windows the argument ends in
  // npm\node_modules/pkg/cli.js.
  EXPECT_EQ(test::read_lines(box.dir / "node-args"),
            (std::vector<std::string>{path_text(npm) + static_cast<char>(fs::path::preferred_separator) +
                                          "node_modules/pkg/cli.js",
                                      "--version"}));
}

TEST_F(ProbeFixture, AnUnchangedRuntimeIsProbedOnceAndAChangedOneAgain) {
  fs::path count = box.dir / "runs";
  fs::path codex = runtime("codex", RuntimeScript().tally(count).out("codex 1"));
  config.runtime.command = path_text(codex);
  // The division takes each run to add two bytes to the file.
  auto runs = [&] { return test::read_file(count).size() / 2; };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe("codex-cli").at("version"), "codex 1");
  // Discovery's run is in this count too, so the probe reused its answer and did not run the
  // program a second time. That reuse is why passes_once needs a program that changes itself.
  EXPECT_EQ(runs(), 1u);
  // Replaced by a new file (an update): probed again.
  fs::remove(codex);
  runtime("codex", RuntimeScript().tally(count).out("codex 2.0"));
  EXPECT_EQ(probe("codex-cli").at("version"), "codex 2.0");
  EXPECT_EQ(probe("codex-cli").at("version"), "codex 2.0");
  EXPECT_EQ(runs(), 2u);
}

// "claude" and "claude-code" lead to the same record. The version may come from standard error
// when standard output has none.
TEST_F(ProbeFixture, ClaudeCode) {
  config.runtime_model = "claude-x";
  config.server_url = "https://user:pw@srv";
  runtime("claude", RuntimeScript().err("claude 2.0"));
  Json status = probe("claude");
  EXPECT_EQ(keys(status), (std::vector<std::string>{"provider", "available", "status", "version", "runtime_model",
                                                    "gateway_base_url", "message"}));
  EXPECT_EQ(status.at("provider"), "claude-code");
  EXPECT_EQ(status.at("status"), "ready");
  EXPECT_EQ(status.at("version"), "claude 2.0");
  EXPECT_EQ(status.at("runtime_model"), "claude-x");
  // The address the runtime is given, which holds none of the server URL's user information.
  EXPECT_EQ(status.at("gateway_base_url"), "https://srv/api/coding/llm-gateway");

  // Claude Code's failure text is looked for on standard output as well: the words there select
  // permission_denied and its fixed message.
  passes_once("claude", RuntimeScript().out("permission denied on workspace").exit(1));
  // Without a server URL the gateway address is null, but its key stays, so readers can count on
  // the same fields.
  config.server_url.reset();
  status = probe("claude-code");
  EXPECT_EQ(keys(status), (std::vector<std::string>{"provider", "available", "status", "version", "runtime_model",
                                                    "gateway_base_url", "message"}));
  EXPECT_EQ(status.at("status"), "permission_denied");
  EXPECT_EQ(status.at("gateway_base_url"), nullptr);
  EXPECT_EQ(status.at("message"),
            "Claude Code could not access the authorized workspace. Check local filesystem permissions and the "
            "workspace path.");
}

// The gateway address here ends in /v1, which Claude Code's does not. The path_redacted field
// appears at the end of the record only once a usable program was found.
TEST_F(ProbeFixture, DeepseekTui) {
  config.server_url = "https://srv";
  Json missing = probe("deepseek");
  EXPECT_EQ(keys(missing), (std::vector<std::string>{"provider", "available", "status", "version", "runtime_model",
                                                     "llm_mode", "gateway_base_url", "message"}));
  EXPECT_EQ(missing.at("provider"), "deepseek-tui");
  EXPECT_EQ(missing.at("status"), "missing_binary");
  EXPECT_EQ(missing.at("llm_mode"), "oskel-gateway");
  EXPECT_EQ(missing.at("gateway_base_url"), "https://srv/api/coding/llm-gateway/v1");
  EXPECT_TRUE(missing.at("message").get<std::string>().starts_with("DeepSeek-TUI runtime was not found."));

  // The release the program reports is the record's version.
  fs::path ok = box.program("deepseek-tui", test::Answer{0, "deepseek-tui 0.8.40\n"});
  // The underscore spelling is accepted and reported as "local-proxy". In this mode the gateway
  // address is null although the server URL is still set.
  config.runtime.env["TESSARYN_DEEPSEEK_LLM_MODE"] = "local_proxy";
  Json found = probe("deepseek-tui");
  EXPECT_EQ(dump_compact(found),
            R"({"provider":"deepseek-tui","available":true,"status":"ready","version":"deepseek-tui 0.8.40",)"
            R"("runtime_model":"deepseek-chat","llm_mode":"local-proxy","gateway_base_url":null,"message":null,)"
            R"("path_redacted":")" + test::program_file_name("deepseek-tui") + R"("})");
  // One whose release cannot be told cannot run a task: the record says so
  // by the file's name, without its folder.
  fs::remove(ok);
  // Only "deepseek" is present now, so this also shows that discovery takes the program under its
  // second name.
  fs::path broken = box.program("deepseek", test::Answer{0, "no version here\n"});
  Json unknown = probe("deepseek-tui");
  EXPECT_EQ(unknown.at("available"), false);
  EXPECT_EQ(unknown.at("version"), nullptr);
  const std::string message = unknown.at("message").get<std::string>();
  EXPECT_NE(message.find("cannot tell which DeepSeek-TUI release this is: '" + test::program_file_name("deepseek") +
                         " --version'"), std::string::npos) << message;
  EXPECT_EQ(message.find(path_text(box.bin)), std::string::npos) << message;
  EXPECT_EQ(unknown.count("path_redacted"), 0u);
  fs::remove(broken);
  box.program("deepseek-tui", test::Answer{0, "deepseek-tui 0.8.40\n"});
  // Back to the default mode, now without a server URL: the address is null again and the runtime
  // still counts as ready.
  config.runtime.env.clear();
  config.server_url.reset();
  EXPECT_EQ(probe("deepseek-tui").at("gateway_base_url"), nullptr);
  EXPECT_EQ(probe("deepseek-tui").at("status"), "ready");
}

}  // namespace
}  // namespace tc
