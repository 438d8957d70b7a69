/*
 * Drives the login and emit commands in-process and checks what they print, return, send and save.
 * Login cases start from a fixed configuration and a temporary directory, then compare the
 * in-memory configuration, the file on disk and the requests a FakeWorkbench recorded. Emit cases
 * pass only a configuration, filled in step by step, and read the recorded posts. Stdout is
 * captured around the calls whose output is checked, and each capture has to end before an
 * assertion can leave the test.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include "support/server_test_util.h"
#include "support/fake_workbench.h"

namespace tc {
namespace {

using test::FakeWorkbench;
using test::header_of;
using test::ScopedEnv;

// Only the device id is set, to a fixed value that the pairing request body can be compared with.
// Server, token and label keep their defaults, which the emit tests rely on to get the "not
// paired" and "no token" errors.
config::ConnectorConfig fresh_config() {
  config::ConnectorConfig c;
  c.device_id = "dev-00000000000000aa";
  return c;
}

TEST(LoginCommand, StoresServerLabelAndToken) {
  struct Case {
    std::string server;
    std::optional<std::string> label;
    std::string stored_server;
    std::string printed;
  };
  ScopedEnv env({{"COMPUTERNAME", std::string("ws-42")}});
  for (const auto& c : std::vector<Case>{{"  https://wb.example.com///  ", "desk", "https://wb.example.com", "paired desk\n"},
                                         {"http://h/ /", std::nullopt, "http://h/ ", "paired ws-42\n"},
                                         {"http://h", "", "http://h", "paired \n"}}) {
    SCOPED_TRACE(c.server);
    test::TempDir dir;
    config::ConnectorConfig config = fresh_config();
    cli::LoginArgs args{c.server, "ignored-code", "tok-given", c.label};
    testing::internal::CaptureStdout();
    auto r = app::run_login_command(dir / "config.json", config, args);
    // The capture ends before the first ASSERT, because an early return would leave it open and
    // GoogleTest allows only one stdout capture at a time.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    ASSERT_TRUE(r) << r.error().full();
    auto saved = config::load_config(dir / "config.json");
    ASSERT_TRUE(saved) << saved.error().full();
    for (const config::ConnectorConfig* cfg : {&config, &*saved}) {
      EXPECT_EQ(cfg->server_url, c.stored_server);
      // Only a missing label falls back to COMPUTERNAME. An empty label counts as given and is
      // stored empty.
      EXPECT_EQ(cfg->device_label, c.label ? *c.label : "ws-42");
      EXPECT_EQ(cfg->token, "tok-given");
    }
  }
}

TEST(LoginCommand, ExchangesAPairingCodeOrKeepsTheStoredToken) {
  FakeWorkbench fake({.script = Json{{"routes",
                                      {{"POST /api/coding/connector/pairing-code/exchange",
                                        {{"json", {{"token", "tok-from-server"}}}}}}}}});
  ScopedEnv env(test::no_proxy_env());
  test::TempDir dir;
  config::ConnectorConfig config = fresh_config();
  testing::internal::CaptureStdout();
  // The slash added to the server and the blanks around the code must both vanish: the route still
  // matches and the body carries "PC-9".
  auto r = app::run_login_command(dir / "config.json", config, {fake.base_url() + "/", " PC-9\t", std::nullopt, "box"});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(config.token, "tok-from-server");
  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 1u);
  auto body = *parse_json(recs[0]["body"].get<std::string>());
  EXPECT_EQ(body["pairing_code"], "PC-9");
  EXPECT_EQ(body["device_id"], "dev-00000000000000aa");
  EXPECT_EQ(body["label"], "box");

  // Neither a token nor a code: the stored token stays.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(app::run_login_command(dir / "config.json", config, {"http://other", std::nullopt, std::nullopt, "box2"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "paired box2\n");
  EXPECT_EQ(config::load_config(dir / "config.json")->token, "tok-from-server");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(LoginCommand, FailuresSaveNothingAndLeaveTheConfigurationAlone) {
  FakeWorkbench fake({.script = Json{{"routes",
                                      {{"POST /api/coding/connector/pairing-code/exchange",
                                        {{"status", 400}, {"body", "code expired"}}}}}}});
  ScopedEnv env(test::no_proxy_env());
  struct Case {
    cli::LoginArgs args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"///", std::nullopt, "tok", std::nullopt}, "server cannot be empty"},
           {{" \t ", std::nullopt, "tok", std::nullopt}, "server cannot be empty"},
           {{fake.base_url(), "PC", std::nullopt, "x"}, "pairing code exchange failed with 400 Bad Request: code expired"},
       }) {
    SCOPED_TRACE(c.message);
    test::TempDir dir;
    // The content is deliberately not a configuration login would write, so any save, even of
    // unchanged values, would show in the final comparison.
    test::write_file(dir / "config.json", "{\"untouched\": true}");
    config::ConnectorConfig config = fresh_config();
    config.token = "old-token";
    config::ConnectorConfig before = config;
    testing::internal::CaptureStdout();
    // The first two cases carry a token, so their error can only come from the server check: "///"
    // and blanks both reduce to nothing. The third has a code and no token, so it reaches the
    // exchange and gets the scripted 400.
    auto r = app::run_login_command(dir / "config.json", config, c.args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.message);
    EXPECT_EQ(config, before);
    EXPECT_EQ(test::read_file(dir / "config.json"), "{\"untouched\": true}");
  }
}

TEST(EmitCommand, PostsTheEventToTheTask) {
  FakeWorkbench fake;
  ScopedEnv env(test::no_proxy_env());
  config::ConnectorConfig config = fresh_config();
  config.server_url = fake.base_url();
  config.token = "tok-emit";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(app::run_emit_command(config, {-7, "progress", "line1\nline2", "running"}));
  ASSERT_TRUE(app::run_emit_command(config, {42, "run", "", std::nullopt}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "emitted event to task -7\nemitted event to task 42\n");
  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["path"], "/api/coding/tasks/-7/events");
  // Compared as raw text, which pins the key order and the newline escaped as \n, not just the
  // values.
  EXPECT_EQ(recs[0]["body"],
            "{\"event_type\":\"progress\",\"payload\":{\"role\":\"connector\",\"content\":\"line1\\nline2\","
            "\"source\":\"tessaryn-connector\"},\"status\":\"running\"}");
  EXPECT_EQ(header_of(recs[0], "authorization"), "Bearer tok-emit");
  EXPECT_EQ(recs[1]["path"], "/api/coding/tasks/42/events");
  // A missing status is sent as an explicit null; at() would throw if the key were left out.
  EXPECT_EQ(parse_json(recs[1]["body"].get<std::string>())->at("status"), nullptr);
}

TEST(EmitCommand, NeedsServerAndTokenAndReportsRefusals) {
  FakeWorkbench fake({.script = Json{{"routes", {{"POST /api/coding/tasks/*/events", {{"status", 401}, {"body", "bad token"}}}}}}});
  ScopedEnv env(test::no_proxy_env());
  config::ConnectorConfig config = fresh_config();
  // The server is checked before the token: with both unset, the pairing error is the one
  // reported.
  EXPECT_EQ(app::run_emit_command(config, {1, "run", "x", std::nullopt}).error().full(),
            "connector is not paired; run tessaryn-connector login first");
  config.server_url = fake.base_url();
  EXPECT_EQ(app::run_emit_command(config, {1, "run", "x", std::nullopt}).error().full(),
            "connector has no token; run tessaryn-connector login --token <token>");
  // An empty token is still a set token, so the call passes the local check and the refusal comes
  // from the server.
  config.token = "";
  testing::internal::CaptureStdout();
  auto r = app::run_emit_command(config, {1, "run", "x", std::nullopt});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "POST " + fake.base_url() + "/api/coding/tasks/1/events failed with 401 Unauthorized: bad token");
  // One request in total: the two earlier calls were refused before anything was sent.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(header_of(fake.requests()[0], "authorization"), "Bearer");
}

}  // namespace
}  // namespace tc
