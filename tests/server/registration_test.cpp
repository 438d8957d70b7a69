#include "server/registration.h"

#include <gtest/gtest.h>

#include "platform/host.h"
#include "server/api.h"
#include "support/server_test_util.h"
#include "server/status_message.h"
#include "support/fake_workbench.h"

namespace tc {
using namespace tc::server;
namespace {

using test::FakeWorkbench;
using test::header_of;
using test::ScopedEnv;

// Stands in for the runtime probe; numbers each call so tests see separate probes.
struct CountingProbe {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  RuntimeProbe fn() const {
    return [calls = calls](const config::ConnectorConfig& config) {
      ++*calls;
      return Json{{"provider", config.runtime.provider}, {"available", false}, {"status", "missing_binary"},
                  {"message", "probe " + std::to_string(*calls)}};
    };
  }
};

config::ConnectorConfig sample_config(const std::string& server) {
  config::ConnectorConfig c;
  c.server_url = server;
  c.device_id = "dev-0123456789abcdef";
  c.token = "tok-secret-1";
  c.workspaces.push_back({"app", "/home/me/private/app", "sha256:aaa", "app",
                          "https://bob:pw@git.example.com/org/app.git", "main", true});
  c.workspaces.push_back({"notes", "/home/me/private/notes", "sha256:bbb", std::nullopt, std::nullopt,
                          std::nullopt, false});
  return c;
}

Json status(int n) {
  return Json{{"provider", "deepseek-tui"}, {"available", false}, {"status", "missing_binary"},
              {"message", "probe " + std::to_string(n)}};
}

Json expected_device(int probe) {
  return Json{{"device_id", "dev-0123456789abcdef"},
              {"label", "dev-0123456789abcdef"},
              {"platform", platform::platform_name()},
              {"status", "online"},
              {"metadata",
               {{"client", "tessaryn-connector"},
                {"version", std::string(server::kConnectorVersionText)},
                {"workspace_count", 2},
                {"runtime_status", status(probe)}}}};
}

Json expected_workspace(int index, int probe) {
  Json last_probe = {{"ok", true}, {"is_git_repo", index == 0}, {"path_redacted", true},
                     {"source", "tessaryn-connector"}, {"runtime_status", status(probe)}};
  if (index == 0)
    return Json{{"device_id", "dev-0123456789abcdef"}, {"label", "app"}, {"fingerprint", "sha256:aaa"},
                {"repo_name", "app"}, {"repo_remote_url", "https://<redacted>@git.example.com/org/app.git"},
                {"repo_branch", "main"}, {"status", "active"}, {"last_probe", last_probe}};
  return Json{{"device_id", "dev-0123456789abcdef"}, {"label", "notes"}, {"fingerprint", "sha256:bbb"},
              {"repo_name", nullptr}, {"repo_remote_url", nullptr}, {"repo_branch", nullptr},
              {"status", "active"}, {"last_probe", last_probe}};
}

TEST(SyncDevice, RegistersTheDeviceThenEachWorkspaceInOrder) {
  FakeWorkbench fake;
  ScopedEnv env(test::no_proxy_env());
  CountingProbe probe;
  testing::internal::CaptureStdout();
  auto r = sync_device(sample_config(fake.base_url()), false, false, probe.fn());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(out, "synced device 'dev-0123456789abcdef' and 2 workspace(s)\n");
  EXPECT_EQ(*probe.calls, 3);

  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["path"], "/api/coding/connector/devices");
  EXPECT_EQ(*parse_json(recs[0]["body"].get<std::string>()), expected_device(1));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(recs[i + 1]["path"], "/api/coding/workspaces");
    EXPECT_EQ(*parse_json(recs[i + 1]["body"].get<std::string>()), expected_workspace(i, i + 2));
  }
  for (const auto& rec : recs) {
    EXPECT_EQ(header_of(rec, "authorization"), "Bearer tok-secret-1");
    std::string body = rec["body"];
    for (const char* secret : {"tok-secret-1", "/home/me", "bob", ":pw@"})
      EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
}

TEST(SyncDevice, DryRunPrintsTheBodiesAndSendsNothing) {
  config::ConnectorConfig config = sample_config("http://127.0.0.1:" + std::to_string(test::closed_local_port()));
  config.device_label = "";
  CountingProbe probe;
  testing::internal::CaptureStdout();
  auto r = sync_device(config, true, false, probe.fn());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().full();
  Json device = expected_device(1);
  device["label"] = "";
  Json document = {{"device", device}, {"workspaces", {expected_workspace(0, 2), expected_workspace(1, 3)}}};
  EXPECT_EQ(out, dump_pretty(document) + "\n");
}

TEST(SyncDevice, NeedsAServerAndATokenEvenForADryRun) {
  CountingProbe probe;
  config::ConnectorConfig no_server = sample_config("x");
  no_server.server_url.reset();
  config::ConnectorConfig no_token = sample_config("x");
  no_token.token.reset();
  for (bool dry : {true, false}) {
    auto a = sync_device(no_server, dry, false, probe.fn());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().full(), "connector is not paired; run tessaryn-connector login first");
    auto b = sync_device(no_token, dry, false, probe.fn());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().full(), "connector has no token; run tessaryn-connector login --token <token>");
  }
  EXPECT_EQ(*probe.calls, 0);
}

TEST(SyncDevice, StopsAtTheFirstFailedRequest) {
  FakeWorkbench fake({.script = Json{{"routes",
                                      {{"POST /api/coding/workspaces",
                                        Json::array({Json{{"status", 200}}, Json{{"status", 500}, {"body", "nope"}},
                                                     Json{{"status", 200}}})}}}}});
  ScopedEnv env(test::no_proxy_env());
  config::ConnectorConfig config = sample_config(fake.base_url());
  config.workspaces.push_back({"third", "/p", "sha256:ccc", std::nullopt, std::nullopt, std::nullopt, false});
  CountingProbe probe;
  testing::internal::CaptureStdout();
  auto r = sync_device(config, false, false, probe.fn());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "POST " + fake.base_url() + "/api/coding/workspaces failed with 500 Internal Server Error: nope");
  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 3u);  // device, first and second workspace
  EXPECT_NE(recs[2]["body"].get<std::string>().find("sha256:bbb"), std::string::npos);

  // A refused device registration sends no workspace at all.
  fake.set_route("POST /api/coding/connector/devices", Json{{"status", 403}, {"body", "revoked"}});
  auto d = sync_device(config, false, true, probe.fn());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().plain(),
            "POST " + fake.base_url() + "/api/coding/connector/devices failed with 403 Forbidden: revoked");
  EXPECT_EQ(fake.requests().size(), 4u);
}

TEST(ConnectorStatus, CarriesLabelVersionCapabilitiesAndAFreshProbe) {
  CountingProbe probe;
  config::ConnectorConfig config = sample_config("x");
  Json first = build_connector_status(config, probe.fn());
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "label", "platform", "connector_version", "capabilities",
                                            "runtime_status", "active_command"}));
  EXPECT_EQ(first["type"], "heartbeat");
  EXPECT_EQ(first["label"], "dev-0123456789abcdef");
  EXPECT_EQ(first["platform"], platform::platform_name());  // "windows" there
  EXPECT_EQ(first["connector_version"], std::string(server::kConnectorVersionText));
  EXPECT_TRUE(first["active_command"].is_null());
  EXPECT_EQ(first["runtime_status"], status(1));
  ASSERT_EQ(first["capabilities"].size(), 24u);
  EXPECT_EQ(first["capabilities"][0], "task.start");
  EXPECT_EQ(first["capabilities"][6], "llm.proxy");
  EXPECT_EQ(first["capabilities"][20], "task.queue_item_id");
  EXPECT_EQ(first["capabilities"][23], "task.gc");

  config.device_label = "";
  config.runtime.provider = "claude-code";
  Json second = build_connector_status(config, probe.fn());
  EXPECT_EQ(second["label"], "");
  EXPECT_EQ(second["capabilities"], first["capabilities"]);
  EXPECT_EQ(second["runtime_status"]["message"], "probe 2");
  EXPECT_EQ(second["runtime_status"]["provider"], "claude-code");
}

}  // namespace
}  // namespace tc
