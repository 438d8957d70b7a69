#include <gtest/gtest.h>

#include "app/status_report.h"
#include "common/json.h"
#include "support/runtime_sandbox.h"

namespace tc {
namespace {

using test::RuntimeSandbox;

TEST(StatusReport, FreshConfiguration) {
  RuntimeSandbox box;
  config::ConnectorConfig config;
  config.device_id = "dev-1";
  Json doc = app::build_status_json(config);
  Json status = doc["runtime"]["status"];
  EXPECT_EQ(status.at("provider"), "deepseek-tui");
  doc["runtime"].erase("status");
  EXPECT_EQ(dump_compact(doc),
            R"({"server_url":null,"device_id":"dev-1","device_label":null,"runtime_model":"deepseek-chat",)"
            R"("runtime":{"provider":"deepseek-tui","command":null,"mode":"exec","permission":"full-access",)"
            R"("args_count":0,"env_keys":[]},"paired":false,"workspaces":[]})");
}

TEST(StatusReport, ShowsNoSecret) {
  RuntimeSandbox box;
  config::ConnectorConfig config;
  config.server_url = "https://alice:s3cret@srv.example";
  config.device_id = "dev-1";
  config.device_label = "";
  config.token = "device-token-xyz";
  config.runtime = config::RuntimeConfig{"Codex-CLI", "/secret/path/codex", {"--a", "--b"},
                                 {{"Z_KEY", "zval"}, {"A_KEY", "api-key-value"}}, "exec", "default"};
  config.workspaces = {
      {"repo", "/home/alice/repo", "sha256:ab", "repo", "https://bob:pw@git.example/r.git", "main", true},
      {"scp", "/home/alice/scp", "sha256:cd", std::nullopt, "git@git.example:r.git", std::nullopt, true},
      {"plain", "/home/alice/plain", "sha256:ef", std::nullopt, std::nullopt, std::nullopt, false},
  };
  Json doc = app::build_status_json(config);
  std::string text = dump_pretty(doc);
  for (const char* secret : {"s3cret", "device-token-xyz", "/secret/path", "api-key-value", "zval", "--a", ":pw@",
                             "/home/alice"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  EXPECT_EQ(doc["server_url"], "https://<redacted>@srv.example");
  EXPECT_EQ(doc["device_label"], "");
  EXPECT_EQ(doc["paired"], true);
  const Json& rt = doc["runtime"];
  EXPECT_EQ(rt["provider"], "codex-cli");
  EXPECT_EQ(rt["command"], "(configured)");
  EXPECT_EQ(rt["args_count"], 2);
  EXPECT_EQ(rt["env_keys"], Json::array({"A_KEY", "Z_KEY"}));
  EXPECT_EQ(rt["status"]["provider"], "codex-cli");
  EXPECT_EQ(dump_compact(doc["workspaces"]),
            R"([{"label":"repo","fingerprint":"sha256:ab","repo_name":"repo",)"
            R"("repo_remote_url":"https://<redacted>@git.example/r.git","repo_branch":"main","is_git_repo":true},)"
            R"({"label":"scp","fingerprint":"sha256:cd","repo_name":null,"repo_remote_url":"git@git.example:r.git",)"
            R"("repo_branch":null,"is_git_repo":true},)"
            R"({"label":"plain","fingerprint":"sha256:ef","repo_name":null,"repo_remote_url":null,)"
            R"("repo_branch":null,"is_git_repo":false}])");
}

TEST(StatusReport, PairedCommandAndPermissionRules) {
  RuntimeSandbox box;
  config::ConnectorConfig config;
  config.token = "";
  config.runtime.command = "";
  EXPECT_EQ(app::build_status_json(config)["paired"], false);
  EXPECT_EQ(app::build_status_json(config)["runtime"]["command"], "(configured)");
  config.token = " ";
  config.runtime.command.reset();
  box.env.set("TESSARYN_CONNECTOR_RUNTIME_COMMAND", "/env/codex");
  box.env.set("TESSARYN_CONNECTOR_RUNTIME_PERMISSION", "read-only");
  box.env.set("TESSARYN_CONNECTOR_RUNTIME_MODEL", "m-env");
  Json doc = app::build_status_json(config);
  EXPECT_EQ(doc["paired"], true);
  EXPECT_EQ(doc["runtime"]["command"], nullptr);
  EXPECT_EQ(doc["runtime"]["permission"], "full-access");
  EXPECT_EQ(doc["runtime_model"], "m-env");
  box.env.set("TESSARYN_CONNECTOR_RUNTIME_PERMISSION", "Auto_Review");
  EXPECT_EQ(app::build_status_json(config)["runtime"]["permission"], "auto-review");
}

TEST(StatusReport, CommandOutput) {
  RuntimeSandbox box;
  config::ConnectorConfig config;
  config.device_id = "dev-1";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(app::run_status_command("config.json", config, {false}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "server: (not paired)\ndevice: dev-1\nworkspaces: 0\n");

  config.server_url = "https://u:p@srv";
  config.device_label = "laptop";
  config.token = "tok-abc";
  config.workspaces.resize(2);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(app::run_status_command("config.json", config, {false}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "server: https://<redacted>@srv\ndevice: laptop\nworkspaces: 2\n");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(app::run_status_command("config.json", config, {true}));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, dump_pretty(app::build_status_json(config)) + "\n");
  EXPECT_EQ(out.find("tok-abc"), std::string::npos);
}

}  // namespace
}  // namespace tc
