// The connector home and fake workbench that the `run` tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/connector_home.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"

namespace tc::run_loop_fixture {

using test::FakeWorkbench;
using test::TempDir;


// Gives the `run` tests a paired or unpaired connector home, the scripts for the fake's WebSocket
// side, and a check that the token stays out of what the connector prints. A test makes a Home
// from the fake's address, wraps its steps with `ws_script` so that the traffic lands in that
// home's log, and sets the script on the fake before it runs the connector.
inline constexpr const char* kToken = "tok-SECRET-77";

inline Json config_doc(const std::optional<std::string>& server) {
  Json c = Json::object();
  // Without a server the key is still written, as null, which is how a test gets an unpaired
  // connector.
  c["server_url"] = server ? Json(*server) : Json(nullptr);
  c["device_id"] = "dev-1";
  c["device_label"] = "Desk & Co";
  c["token"] = kToken;
  c["workspaces"] = Json::array();
  return c;
}

// A connector home with its configuration, and the WebSocket log of the fake.
struct Home : test::ConnectorHome {
  explicit Home(const std::optional<std::string>& server) { write_config(config_doc(server)); }

  test::RunResult run(const std::vector<std::string>& args, const FakeWorkbench* fake = nullptr,
                      test::RunOptions o = {}) {
    return run_with(args, fake, std::move(o));
  }
};

inline Json ws_script(const Home& home, Json websocket) {
  websocket["log"] = test::host_path(home.ws_log);
  return Json{{"websocket", websocket}};
}

inline Json sync_reply(Json extra = Json::object()) {
  Json r = {{"type", "journal.sync.result"}};
  // Keys in `extra` replace those already there, so a `type` given in it would win.
  r.update(extra);
  return Json{{"journal.sync", Json::array({r})}};
}

class RunLoop : public ::testing::Test {};

inline void expect_no_token(const test::RunResult& r) {
  EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
}

}  // namespace tc::run_loop_fixture
