// The connector running tasks on the real CodeX CLI.
#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/host.h"
#include "real_runtimes/connector_task.h"

namespace tc {
namespace {

using test::ConnectorTask;

// CodeX home: the fake's gateway as a custom model provider, its key from
// the runtime's environment, and everything that would call out switched off.
struct CodexTask : ConnectorTask {
  explicit CodexTask(const test::RealRuntimes& rt) : ConnectorTask(Json::object()) {
    auto home = dir / "codex-home";
    test::write_file(home / "config.toml",
                     "model = \"gpt-5.1-codex\"\n"
                     "model_provider = \"workbench\"\n"
                     "check_for_update_on_startup = false\n"
                     "[model_providers.workbench]\n"
                     "name = \"workbench\"\n"
                     "base_url = \"" + fake.base_url() + "/api/coding/llm-gateway/v1\"\n"
                     "env_key = \"WORKBENCH_GATEWAY_KEY\"\n"
                     "wire_api = \"responses\"\n"
                     "request_max_retries = 0\n"
                     "stream_max_retries = 0\n"
                     // Else /tmp is writable too, and its sandbox leaves an empty /tmp/.git behind.
                     "[sandbox_workspace_write]\n"
                     "exclude_slash_tmp = true\n"
                     "exclude_tmpdir_env_var = true\n"
                     "[analytics]\n"
                     "enabled = false\n"
                     "[features]\n"
                     "plugins = false\n"
                     "remote_plugin = false\n"
                     "apps = false\n"
                     "api_key_model_discovery = false\n"
                     "daemon_updates = false\n"
                     "daemon_auto_start = false\n"
                     "in_app_updates = false\n");
    auto doc = *parse_json(test::read_file(config));
    doc["runtime"] = {{"provider", "codex-cli"},
                      {"command", rt.codex().string()},
                      {"mode", "exec"},
                      {"permission", "default"},
                      {"env", {{"CODEX_HOME", home.string()}, {"WORKBENCH_GATEWAY_KEY", "gw-key"}}}};
    test::write_file(config, dump_pretty(doc));
  }
};

// Wine 8's file unlock answers the wrong status, so every `codex exec` of the
// Windows build fails there before its first turn.
#define TC_SKIP_CODEX_TASK_UNDER_WINE()                                                                  \
  if (platform::platform_name() == "windows")                                                           \
  GTEST_SKIP() << "CodeX tasks run on Linux only: under Wine 8 every `codex exec` of the Windows build " \
                  "fails with \"Lock violation. (os error 33)\" (Wine's file unlock answers the wrong status)"

Json exec(const std::string& cmd) {
  return Json{{"tools", Json::array({{{"name", "exec_command"}, {"arguments", {{"cmd", cmd}}}}})}};
}

// Both turns run with the default permission: the workspace stays writable
// when the second task resumes the first one's CodeX session.
TEST(RealCodexCli, WritesAFileAndStillMayWriteInTheResumedTask) {
  TC_SKIP_CODEX_TASK_UNDER_WINE();
  TC_REQUIRE_REAL_RUNTIMES(rt);
  CodexTask task(rt);
  test::expect_both_tasks_write(task, 31, exec("printf one > one.txt"), exec("printf two > two.txt"));
  auto calls = task.model_calls("/api/coding/llm-gateway/v1/responses");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["headers"]["authorization"], "Bearer gw-key");
  // The resumed task's calls carry the first task's conversation.
  EXPECT_NE(calls.back()["body"].get<std::string>().find("MARK-ONE"), std::string::npos);
  // Every turn is told its sandbox and never asked to wait for an approval.
  for (const auto& p : task.payloads("cmd-two"))
    EXPECT_EQ(p.value("content", "").find("rejects approval requests"), std::string::npos) << p.dump();
  EXPECT_EQ(calls.back()["body"].get<std::string>().find("`sandbox_mode` is `read-only`"), std::string::npos);
}

// A refused request and a server fault, neither retried. CodeX words a
// server fault in its own text.
TEST(RealCodexCli, AModelErrorFailsTheTaskWithItsText) {
  TC_SKIP_CODEX_TASK_UNDER_WINE();
  TC_REQUIRE_REAL_RUNTIMES(rt);
  struct Case {
    int status;
    const char* shown;
  } cases[] = {{400, "the model is on fire"}, {500, "experiencing high demand"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    CodexTask task(rt);
    task.script("MARK-ERR", Json::array({{{"status", c.status}, {"error", "the model is on fire"}}}));
    task.start(32, "cmd-err", "do it MARK-ERR");
    task.wait_for_end("cmd-err");
    auto r = task.run();
    EXPECT_EQ(task.final_status("cmd-err"), "failed");
    EXPECT_NE(task.main_view("cmd-err").find(c.shown), std::string::npos) << task.main_view("cmd-err");
    task.expect_only_local_traffic();
  }
}

TEST(RealCodexCli, CancelStopsTheWholeRuntimeTree) {
  TC_SKIP_CODEX_TASK_UNDER_WINE();
  TC_REQUIRE_REAL_RUNTIMES(rt);
  CodexTask task(rt);
  test::expect_cancel_ends_the_tree(task, 33, exec(test::kSlowCommand), "sleep 120");
}

// Found on PATH under the name npm gives it (on Windows codex.cmd, after
// codex.exe), then probed: its --version runs as found, on Windows the plain
// shim through cmd.exe to node.exe and CodeX's own script, which starts the
// native codex.exe.
TEST(RealCodexCli, IsFoundOnPathAndTheProbeFindsItReadyWithItsVersion) {
  TC_REQUIRE_REAL_RUNTIMES(rt);
  test::TempDir home;
  const std::string config = path_utf8(home / "config.json");
  test::RunOptions o;
  o.env = {{"PATH", test::path_with(rt.codex().parent_path())}};
  auto r = test::run_connector(home.path(), {"--config", config, "runtime", "set", "--provider", "codex-cli"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "runtime provider set to codex-cli (command auto-detected)\n");
  auto stored = parse_json(test::read_file(home / "config.json")).value_or(Json())["runtime"].value("command", "");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(stored), rt.codex(), ec)) << stored;
  r = test::run_connector(home.path(), {"--config", config, "runtime", "probe", "--json"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto status = parse_json(r.out);
  ASSERT_TRUE(status) << r.out;
  EXPECT_EQ((*status)["status"], "ready") << r.out;
  EXPECT_EQ((*status)["version"], "codex-cli 0.177.3") << r.out;
}

}  // namespace
}  // namespace tc
