// The login, sync and emit subcommands of the built binary against the fake workbench.
#include <gtest/gtest.h>

#include <future>

#include "config/config.h"
#include "platform/host.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"
#include "support/scripted_runtime.h"

namespace tc {
namespace {

using test::FakeWorkbench;

std::string header_of(const Json& record, const std::string& name) {
  const auto& h = record.at("headers");
  return h.contains(name) ? h.at(name).get<std::string>() : std::string("<absent>");
}

Json body_of(const Json& record) { return *parse_json(record.at("body").get<std::string>()); }

// One user's home with its own config.json.
struct Connector {
  test::TempDir home;
  std::filesystem::path config() const { return home / "config.json"; }

  test::RunResult run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) const {
    args.insert(args.begin(), {"--config", config().string()});
    test::RunOptions options;
    options.env = env;
    return test::run_connector(home.path(), args, options);
  }
  // Written with the token in plain text, as an older connector left it.
  void write_config(const config::ConnectorConfig& c) const { test::write_file(config(), *config::serialize_connector_config(c)); }
};

TEST(ServerCommands, LoginSyncAndEmitOverHttpAndHttps) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeWorkbench fake({.tls = tls});
    auto env = fake.client_env();
    Connector c;

    auto login = c.run({"login", "--server", " " + fake.base_url() + "///", "--pairing-code", " PC-1 ",
                        "--device-label", "bench box"},
                       env);
    ASSERT_EQ(login.exit_code, 0) << login.err;
    EXPECT_EQ(login.out, "paired bench box\n");
    EXPECT_EQ(login.err, "");
    auto stored = config::deserialize_connector_config(test::read_file(c.config()));
    ASSERT_TRUE(stored) << stored.error().full();
    EXPECT_EQ(stored->server_url, fake.base_url());
    auto pairing = fake.requests();
    ASSERT_EQ(pairing.size(), 1u);
    EXPECT_EQ(pairing[0]["path"], "/api/coding/connector/pairing-code/exchange");
    EXPECT_EQ(header_of(pairing[0], "authorization"), "<absent>");
    EXPECT_EQ(pairing[0]["body"], "{\"pairing_code\":\"PC-1\",\"device_id\":\"" + stored->device_id +
                                      "\",\"label\":\"bench box\",\"platform\":\"" +
                                      std::string(platform::platform_name()) +  // "windows" for the .exe
                                      "\",\"metadata\":{\"source\":\"tessaryn-connector\"}}");

    auto dry = c.run({"sync", "--dry-run"}, env);
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    auto document = parse_json(dry.out);
    ASSERT_TRUE(document) << dry.out;
    EXPECT_EQ(dump_pretty(*document) + "\n", dry.out);
    EXPECT_EQ((*document)["device"]["label"], "bench box");
    EXPECT_EQ((*document)["workspaces"], Json::array());
    EXPECT_EQ(fake.requests().size(), 1u);

    auto sync = c.run({"sync"}, env);
    ASSERT_EQ(sync.exit_code, 0) << sync.err;
    EXPECT_EQ(sync.out, "synced device 'bench box' and 0 workspace(s)\n");
    EXPECT_EQ(sync.err, "");
    auto devices = fake.requests_to("POST", "/api/coding/connector/devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(header_of(devices[0], "authorization"), "Bearer fake-device-token");
    Json device = body_of(devices[0]);
    EXPECT_EQ(device["device_id"], stored->device_id);
    EXPECT_EQ(device["metadata"]["workspace_count"], 0);
    EXPECT_EQ(device["metadata"]["runtime_status"]["provider"], "deepseek-tui");

    auto emit = c.run({"emit", "--task-id", "9", "--content", "hello", "--status", "done"}, env);
    ASSERT_EQ(emit.exit_code, 0) << emit.err;
    EXPECT_EQ(emit.out, "emitted event to task 9\n");
    auto events = fake.requests_to("POST", "/api/coding/tasks/9/events");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["body"],
              "{\"event_type\":\"run\",\"payload\":{\"role\":\"connector\",\"content\":\"hello\","
              "\"source\":\"tessaryn-connector\"},\"status\":\"done\"}");
    EXPECT_EQ(header_of(events[0], "authorization"), "Bearer fake-device-token");
  }
}

TEST(ServerCommands, SyncRegistersWorkspacesWithoutPathsOrSecrets) {
  FakeWorkbench fake;
  Connector c;
  config::ConnectorConfig config = config::default_connector_config();
  config.server_url = fake.base_url();
  config.token = "tok-plain-0042";
  config.workspaces.push_back({"app", (c.home / "src/app").string(), "sha256:aaa", "app",
                               "https://bob:hunter2@git.example.com/app.git", "main", true});
  config.workspaces.push_back({"gone", (c.home / "deleted").string(), "sha256:bbb", std::nullopt,
                               std::nullopt, std::nullopt, true});
  c.write_config(config);
  std::string before = test::read_file(c.config());
  // The runtime in force: a scripted CodeX CLI chosen through the environment.
  test::write_runtime(c.home / "bin" / "codex", test::RuntimeScript().out("codex 1.2.3"));
  std::map<std::string, std::string> env = {{"PATH", test::path_with(c.home / "bin")},
                                            {"TESSARYN_CONNECTOR_RUNTIME_PROVIDER", "codex-cli"}};
  auto probe = c.run({"runtime", "probe", "--json"}, env);
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  Json runtime_status = *parse_json(probe.out);
  ASSERT_EQ(runtime_status["status"], "ready") << probe.out;

  auto sync = c.run({"sync"}, env);
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_EQ(sync.out, "synced device '" + config.device_id + "' and 2 workspace(s)\n");
  EXPECT_EQ(test::read_file(c.config()), before);
  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 3u);
  Json device = body_of(recs[0]);
  EXPECT_EQ(device["label"], config.device_id);
  EXPECT_EQ(device["metadata"]["runtime_status"], runtime_status);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(recs[i]["path"], "/api/coding/workspaces");
    Json ws = body_of(recs[i]);
    EXPECT_EQ(ws["fingerprint"], i == 1 ? "sha256:aaa" : "sha256:bbb");
    // The stored flag is sent as is; the folder is not looked at.
    EXPECT_EQ(ws["last_probe"]["is_git_repo"], true);
    EXPECT_EQ(ws["last_probe"]["runtime_status"], device["metadata"]["runtime_status"]);
  }
  EXPECT_EQ(body_of(recs[1])["repo_remote_url"], "https://<redacted>@git.example.com/app.git");
  for (const auto& rec : recs)
    for (const std::string& secret : {c.home.path().string(), std::string("hunter2"), std::string("tok-plain-0042")})
      EXPECT_EQ(rec["body"].get<std::string>().find(secret), std::string::npos) << secret;
}

// Every way a request can fail ends with the message, exit status 1, an
// untouched config.json, and neither the token nor URL credentials in any output.
TEST(ServerCommands, FailuresExitOneKeepTheConfigAndNeverShowSecrets) {
  const std::string token = "tok-LEAK-4d1f9a";
  const std::string exchange = "/api/coding/connector/pairing-code/exchange";
  FakeWorkbench fake({.script = Json{{"routes",
                                      {{"POST /p204" + exchange, {{"status", 204}}},
                                       {"POST /ptext" + exchange, {{"body", "<html>oops</html>"}}},
                                       {"POST /pnum" + exchange, {{"json", {{"token", 12345}}}}},
                                       {"POST /p500" + exchange, {{"status", 500}, {"body", "pairing down"}}},
                                       {"POST /s500/api/coding/connector/devices", {{"status", 500}, {"body", "boom"}}},
                                       {"POST /slow/api/coding/connector/devices", {{"delay_ms", 40000}}},
                                       {"POST /auth/api/coding/connector/devices", {{"status", 401}, {"body", "who?"}}},
                                       {"POST /endless/api/coding/connector/devices", {{"endless", true}}},
                                       {"POST /cut/api/coding/connector/devices", {{"body", "{}  "}, {"truncate", 2}}},
                                       {"POST /cut/api/coding/tasks/*/events", {{"body", "{}  "}, {"truncate", 2}}},
                                       {"POST /e500/api/coding/tasks/*/events", {{"status", 500}, {"body", "boom"}}}}}}});
  FakeWorkbench untrusted({.tls = true});
  const std::string base = fake.base_url();
  const std::string port = std::to_string(fake.port());
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_local_port());
  const std::string closed_port = closed.substr(closed.rfind(':') + 1);
  const std::string creds = "http://alice:pw-LEAK@127.0.0.1:";

  struct Case {
    std::string stored_server;
    std::vector<std::string> args;
    std::string first_line;
    std::string cause_part;  // found in a "caused by" line when not empty
  };
  const std::vector<std::string> sync = {"sync"};
  const std::vector<std::string> emit = {"emit", "--task-id", "3", "--content", "x"};
  auto login = [](const std::string& server) {
    return std::vector<std::string>{"login", "--server", server, "--pairing-code", "PC-7"};
  };
  const std::string devices = "/api/coding/connector/devices";
  std::vector<Case> cases = {
      {closed, sync, "error: failed to POST " + closed + devices, "  caused by: "},
      {untrusted.base_url(), sync, "error: failed to POST " + untrusted.base_url() + devices, "certificate"},
      {"ftp://127.0.0.1:" + port, sync, "error: failed to POST ftp://127.0.0.1:" + port + devices, "  caused by: "},
      {base + "/s500", sync, "error: POST " + base + "/s500" + devices + " failed with 500 Internal Server Error: boom", ""},
      {base + "/slow", sync, "error: failed to POST " + base + "/slow" + devices, "timed out"},
      // A 2xx answer counts only once it has arrived whole; the endless one is not kept meanwhile.
      {base + "/endless", sync, "error: failed to POST " + base + "/endless" + devices, "timed out"},
      {base + "/cut", sync, "error: failed to POST " + base + "/cut" + devices, "  caused by: "},
      {base + "/cut", emit, "error: failed to POST " + base + "/cut/api/coding/tasks/3/events", "  caused by: "},
      {creds + port + "/auth", sync,
       "error: POST http://<redacted>@127.0.0.1:" + port + "/auth" + devices + " failed with 401 Unauthorized: who?", ""},
      {base + "/e500", emit,
       "error: POST " + base + "/e500/api/coding/tasks/3/events failed with 500 Internal Server Error: boom", ""},
      {creds + closed_port, emit,
       "error: failed to POST http://<redacted>@127.0.0.1:" + closed_port + "/api/coding/tasks/3/events", "  caused by: "},
      {base, login(base + "/p204"), "error: failed to parse pairing exchange response", "  caused by: "},
      {base, login(base + "/ptext"), "error: failed to parse pairing exchange response", " at line 1 column "},
      {base, login(base + "/pnum"), "error: pairing exchange response missing token", ""},
      {base, login(creds + port + "/p500"), "error: pairing code exchange failed with 500 Internal Server Error: pairing down", ""},
      {base, login(closed), "error: failed to exchange connector pairing code", "  caused by: "},
      {base, {"login", "--server", " / ", "--token", "other"}, "error: server cannot be empty", ""},
  };

  struct Outcome {
    test::RunResult result;
    std::string config_before, config_after;
  };
  std::vector<std::future<Outcome>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c, &token] {
      Connector home;
      config::ConnectorConfig config = config::default_connector_config();
      config.server_url = c.stored_server;
      config.token = token;
      config.device_label = "box";
      home.write_config(config);
      Outcome o;
      o.config_before = test::read_file(home.config());
      // The slow route answers after 40 s and the endless one never ends: the
      // client gives up on them after 5 s. Every other answer is waited for
      // as long as a hang detector would, so that a loaded machine running
      // all these at once still gets each one.
      const bool times_out = c.cause_part == "timed out";
      o.result = home.run(c.args, {{"TESSARYN_HTTP_TIMEOUT_MS", times_out ? "5000" : "120000"}});
      o.config_after = test::read_file(home.config());
      return o;
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Outcome o = runs[i].get();
    SCOPED_TRACE(c.first_line);
    EXPECT_EQ(o.result.exit_code, 1) << o.result.err;
    EXPECT_EQ(o.result.out, "");
    EXPECT_EQ(o.result.err.substr(0, o.result.err.find('\n')), c.first_line) << o.result.err;
    if (!c.cause_part.empty()) {
      EXPECT_NE(o.result.err.find(c.cause_part), std::string::npos) << o.result.err;
    }
    EXPECT_EQ(o.config_after, o.config_before);
    for (const std::string& secret : {token, std::string("pw-LEAK"), std::string("alice")}) {
      EXPECT_EQ(o.result.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(o.result.err.find(secret), std::string::npos) << secret;
    }
  }
  // Five seconds of the endless answer (well over 50 MB) were read and dropped,
  // not kept (where the system keeps the children's peak memory).
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory alone is well over the native bound.
  constexpr long kPeakKiB = 512 * 1024;
#else
  constexpr long kPeakKiB = 48 * 1024;
#endif
  if (auto peak = test::children_peak_kib()) {
    EXPECT_LT(*peak, kPeakKiB) << "largest connector's peak in KiB";
  }
  // The failures happened at the server, not before it: the bearer token did go to it.
  auto devices_seen = fake.requests_to("POST", "/s500" + devices);
  ASSERT_EQ(devices_seen.size(), 1u);
  EXPECT_EQ(header_of(devices_seen[0], "authorization"), "Bearer " + token);
}

}  // namespace
}  // namespace tc
