// The connector running tasks on the real Claude Code.
#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/host.h"
#include "real_runtimes/connector_task.h"

namespace tc {
namespace {

using test::ConnectorTask;

// Claude Code on the connector's own gateway settings: the server's model
// gateway with the device token. As root its bypass mode needs IS_SANDBOX.
struct ClaudeTask : ConnectorTask {
  explicit ClaudeTask(const test::RealRuntimes& rt) : ConnectorTask(Json::object()) {
    Json env = Json::object();
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["IS_SANDBOX"] = "1";
    env["CLAUDE_CODE_MAX_RETRIES"] = "0";
    for (const auto& [name, value] : rt.claude_env()) env[name] = value;
    auto doc = *parse_json(test::read_file(config));
    doc["runtime"] = {
        {"provider", "claude-code"}, {"command", rt.claude().string()}, {"permission", "full-access"}, {"env", env}};
    test::write_file(config, dump_pretty(doc));
    gateway["models"] = Json::array({"claude-sonnet-4-5"});
  }
  Json write(const std::string& name, const std::string& content) const {
    return Json{{"tools", Json::array({{{"name", "Write"},
                                        {"arguments", {{"file_path", (project / name).string()}, {"content", content}}}}})}};
  }
};

constexpr const char* kMessages = "/api/coding/llm-gateway/v1/messages";

// The first task in bypass mode, the resumed one with an edit-only permission.
TEST(RealClaudeCode, WritesAFileAndStillMayWriteInTheResumedTask) {
  TC_REQUIRE_REAL_RUNTIMES(rt);
  ClaudeTask task(rt);
  test::expect_both_tasks_write(task, 41, task.write("one.txt", "one"), task.write("two.txt", "two"),
                                {{"runtime_permission", "auto-review"}});
  auto calls = task.model_calls(kMessages);
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    EXPECT_EQ(call["headers"].value("x-api-key", ""), test::kDeviceToken);
    EXPECT_EQ(call["json"]["model"], "claude-sonnet-4-5") << "the model the gateway listed";
  }
  EXPECT_NE(calls.back()["body"].get<std::string>().find("MARK-ONE"), std::string::npos) << "resumed conversation";
}

// A base URL in the runtime's settings may name the API version itself.
TEST(RealClaudeCode, ABaseUrlEndingInTheApiVersionReachesTheGateway) {
  TC_REQUIRE_REAL_RUNTIMES(rt);
  ClaudeTask task(rt);
  auto doc = *parse_json(test::read_file(task.config));
  doc["runtime"]["env"]["ANTHROPIC_BASE_URL"] = task.fake.base_url() + "/api/coding/llm-gateway/v1";
  doc["runtime"]["env"]["ANTHROPIC_API_KEY"] = "user-key";
  test::write_file(task.config, dump_pretty(doc));
  task.script("MARK-V1", Json::array({{{"text", "hello through v1"}}}));
  task.start(42, "cmd-v1", "greet MARK-V1");
  task.wait_for_end("cmd-v1");
  auto r = task.run();
  EXPECT_EQ(task.final_status("cmd-v1"), "completed") << task.main_view("cmd-v1");
  EXPECT_NE(task.main_view("cmd-v1").find("hello through v1"), std::string::npos) << task.main_view("cmd-v1");
  EXPECT_TRUE(task.fake.requests_to("POST", "/api/coding/llm-gateway/v1/v1/messages").empty());
  auto calls = task.model_calls(kMessages);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["headers"].value("x-api-key", ""), "user-key");
  task.expect_only_local_traffic();
}

// A refused request and a server fault, neither retried.
TEST(RealClaudeCode, AModelErrorFailsTheTaskWithItsText) {
  TC_REQUIRE_REAL_RUNTIMES(rt);
  for (int status : {400, 500}) {
    SCOPED_TRACE(status);
    ClaudeTask task(rt);
    task.script("MARK-ERR", Json::array({{{"status", status}, {"error", "the model is on fire"}}}));
    task.start(43, "cmd-err", "do it MARK-ERR");
    task.wait_for_end("cmd-err");
    auto r = task.run();
    EXPECT_EQ(task.final_status("cmd-err"), "failed");
    // Every line shown, the answer line of the error included, names the cause.
    for (const auto& p : task.payloads("cmd-err")) {
      if (p.value("visibility", "") != "main") continue;
      EXPECT_NE(p.value("content", "").find("the model is on fire"), std::string::npos) << p.dump();
    }
    task.expect_only_local_traffic();
  }
}

// Over the single-argument limit of Linux (128 KiB).
TEST(RealClaudeCode, APromptLargerThanOneArgumentReachesTheCli) {
  TC_REQUIRE_REAL_RUNTIMES(rt);
  ClaudeTask task(rt);
  task.script("MARK-BIG", Json::array({{{"text", "read it all"}}}));
  task.start(45, "cmd-big", std::string(200 * 1024, 'x') + " MARK-BIG");
  task.wait_for_end("cmd-big");
  auto r = task.run();
  ASSERT_EQ(task.final_status("cmd-big"), "completed") << task.main_view("cmd-big");
  EXPECT_NE(task.main_view("cmd-big").find("read it all"), std::string::npos) << task.main_view("cmd-big");
}

TEST(RealClaudeCode, AnUnknownSessionFailsWithTheReasonTheCliGives) {
  TC_REQUIRE_REAL_RUNTIMES(rt);
  ClaudeTask task(rt);
  task.start(46, "cmd-gone", "go on MARK-GONE",
             {{"runtime_session",
               {{"runtime_provider", "claude-code"}, {"runtime_session_id", "0b4a9a8e-1111-4222-8333-944445555666"}}}});
  task.wait_for_end("cmd-gone");
  auto r = task.run();
  // The failed run's closing event names the CLI's reason, not a fixed text.
  bool closed = false;
  for (const auto& p : task.payloads("cmd-gone")) {
    if (p.value("status", "") != "failed") continue;
    closed = true;
    EXPECT_NE(p.value("content", "").find("No conversation found with session ID"), std::string::npos) << p.dump();
  }
  EXPECT_TRUE(closed);
}

TEST(RealClaudeCode, CancelStopsTheWholeRuntimeTree) {
  TC_REQUIRE_REAL_RUNTIMES(rt);
  ClaudeTask task(rt);
  Json bash = {{"name", "Bash"}, {"arguments", {{"command", test::kSlowCommand}, {"description", "wait"}}}};
  // Its tool call shows only as a hidden assistant event.
  test::expect_cancel_ends_the_tree(task, 44, {{"tools", Json::array({bash})}}, "\"raw_type\":\"assistant\"");
}

// An npm-style shim as the runtime command takes the "node-script" road on
// Windows: the connector starts the real node.exe beside it on the shim's
// script, not cmd.exe on the shim. The script starts the native claude.exe,
// as the npm packages of native CLIs do.
TEST(RealClaudeCode, AnNpmShimRunsItsScriptOnNodeJs) {
  if (platform::platform_name() != "windows")
    GTEST_SKIP() << "shims are Windows batch files; Linux starts every runtime directly";
  TC_REQUIRE_REAL_RUNTIMES(rt);
  ClaudeTask task(rt);
  const auto npm = task.dir / "npm";
  test::write_file(npm / "claude.cmd", "@\"%~dp0\\node.exe\" \"%~dp0\\node_modules\\pkg\\bin\\x.js\" %*\r\n");
  test::write_file(npm / "node_modules" / "pkg" / "bin" / "x.js",
                   "const { spawnSync } = require('node:child_process');\n"
                   "const run = spawnSync(" + dump_compact(Json(path_text(rt.claude()))) +
                       ", process.argv.slice(2), { stdio: 'inherit' });\n"
                   "if (run.error) console.error(String(run.error));\n"
                   "process.exit(run.status ?? 1);\n");
  std::error_code linked;
  std::filesystem::create_hard_link(rt.node(), npm / "node.exe", linked);
  if (linked) std::filesystem::copy_file(rt.node(), npm / "node.exe");
  auto doc = *parse_json(test::read_file(task.config));
  doc["runtime"]["command"] = path_text(npm / "claude.cmd");
  test::write_file(task.config, dump_pretty(doc));
  task.script("MARK-NODE", Json::array({{{"text", "hello through node"}}}));
  task.start(47, "cmd-node", "greet MARK-NODE");
  task.wait_for_end("cmd-node");
  auto r = task.run();
  EXPECT_EQ(task.final_status("cmd-node"), "completed") << task.main_view("cmd-node") << r.err;
  EXPECT_NE(task.main_view("cmd-node").find("hello through node"), std::string::npos) << task.main_view("cmd-node");
  const auto spawned = r.err.find("spawning claude-code runtime: ");
  ASSERT_NE(spawned, std::string::npos) << r.err;
  const std::string line = r.err.substr(spawned, r.err.find('\n', spawned) - spawned);
  EXPECT_NE(line.find(path_text(npm / "node.exe")), std::string::npos) << line;
  EXPECT_NE(line.find("x.js"), std::string::npos) << line;
  task.expect_only_local_traffic();
}

}  // namespace
}  // namespace tc
