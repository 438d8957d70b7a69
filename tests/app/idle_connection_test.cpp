// An idle `run` connection as the field treats it, through the built binary
// against the fake workbench with the ping period shortened: a proxy that
// cuts connections left idle, and a server that went silent without closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/json.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"

namespace tc {
namespace {

using test::FakeWorkbench;

// Shortened from the field's period, yet long enough that a pong always comes
// back within one on a loaded machine: the silence rule must never be what a
// slow test meets.
constexpr int kPingMs = 1000;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; ++pos) ++n;
  return n;
}

std::vector<Json> of_conn(const std::vector<Json>& events, int conn) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.value("conn", -1) == conn) out.push_back(e);
  return out;
}

std::vector<Json> pings(const FakeWorkbench& fake, int conn) {
  std::vector<Json> out;
  for (const auto& e : of_conn(fake.ws_events("frame"), conn))
    if (e["opcode"] == "ping") out.push_back(e);
  return out;
}

std::int64_t ms_between(const Json& from, const Json& to) {
  return (to.value("t_ns", std::int64_t{0}) - from.value("t_ns", std::int64_t{0})) / 1000000;
}

// A paired connector home, run with `run` until `stop_when` or the time limit.
struct Home {
  test::TempDir dir;
  std::filesystem::path config = dir / "conf" / "config.json";

  explicit Home(const std::string& server_url) {
    test::write_file(config, dump_pretty(Json{{"server_url", server_url},
                                              {"device_id", "dev-idle"},
                                              {"token", "tok-idle"},
                                              {"workspaces", Json::array()}}));
  }

  test::RunResult run(const FakeWorkbench& fake, std::function<bool(const test::RunResult&)> stop_when) {
    test::RunOptions o;
    o.env = fake.client_env();
    o.env["TESSARYN_WS_PING_MS"] = std::to_string(kPingMs);
    o.env["TESSARYN_RECONNECT_PAUSE_MS"] = "200";
    o.stop_when = std::move(stop_when);
    return test::run_connector(dir.path(), {"--config", config.string(), "run"}, o);
  }
};

// Debian's nginx in front of the fake, as the workbench is commonly run:
// the WebSocket upgrade passed through, and an idle limit on the upstream.
class Nginx {
 public:
  Nginx(int upstream_port, const std::string& idle_limit) {
    port_ = test::closed_local_port();
    const std::string d = test::host_path(dir_.path());
    test::write_file(dir_ / "nginx.conf",
                     "daemon off;\nmaster_process off;\nerror_log " + d + "/error.log;\npid " + d + "/nginx.pid;\n"
                     "events {}\nhttp {\n  access_log off;\n"
                     "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                     "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                     "  scgi_temp_path " + d + "/scgi;\n"
                     "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
                     "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                     "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(upstream_port) + ";\n"
                     "      proxy_http_version 1.1;\n"
                     "      proxy_set_header Upgrade $http_upgrade;\n"
                     "      proxy_set_header Connection $connection_upgrade;\n"
                     "      proxy_set_header Host $host;\n"
                     "      proxy_read_timeout " + idle_limit + ";\n"
                     "      proxy_send_timeout " + idle_limit + ";\n    }\n  }\n}\n");
    process_ = std::make_unique<test::HostProcess>(
        std::vector<std::string>{kProgram, "-p", d, "-c", d + "/nginx.conf"});
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      if (std::filesystem::exists(dir_ / "nginx.pid")) break;
      std::string why;
      if (!process_->running(why)) throw std::runtime_error("nginx did not start: " + why);
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("nginx did not start in 10 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static bool installed() { return std::filesystem::exists(kProgram); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<test::HostProcess> process_;
};

TEST(IdleConnection, PingsKeepItThroughAProxysIdleLimit) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  // Like a proxy's idle limit: the connection is dropped after three periods
  // in which no frame went either way. Without pings it would be cut, and
  // the connector reconnect, again and again.
  fake.set_script(Json{{"websocket", {{"idle_limit_ms", 3 * kPingMs}}}});
  auto r = home.run(fake, [&](const test::RunResult&) { return pings(fake, 1).size() >= 8; });

  EXPECT_GE(pings(fake, 1).size(), 8u) << r.err;
  EXPECT_TRUE(fake.ws_events("idle_cut").empty()) << r.err;
  EXPECT_EQ(fake.ws_events("request").size(), 1u) << "no reconnect\n" << r.err;
  EXPECT_EQ(count(r.err, "connector loop error"), 0u) << r.err;
  // Each pong the fake sent counts as the server's frame: the connection
  // never ran into the silence rule.
  std::size_t pongs = 0;
  for (const auto& e : of_conn(fake.ws_events("sent"), 1)) pongs += e["opcode"] == "pong";
  EXPECT_GE(pongs + 1, pings(fake, 1).size());
}

TEST(IdleConnection, HeldThroughNginxWithAShortReadTimeout) {
  if (!Nginx::installed()) GTEST_SKIP() << "Debian's nginx-light is not installed (scripts/setup.sh installs it)";
  FakeWorkbench fake;
  // A read time-out of a few periods: without pings nginx would end the
  // connection after it, every time.
  Nginx nginx(fake.port(), std::to_string(4 * kPingMs) + "ms");
  Home home(nginx.base_url());
  auto r = home.run(fake, [&](const test::RunResult&) { return pings(fake, 1).size() >= 8; });

  EXPECT_GE(pings(fake, 1).size(), 8u) << r.err;
  EXPECT_EQ(fake.ws_events("request").size(), 1u) << "no reconnect\n" << r.err;
  EXPECT_EQ(count(r.err, "connector loop error"), 0u) << r.err;
  EXPECT_EQ(fake.requests_to("POST", "/api/coding/connector/devices").size(), 1u);
}

TEST(IdleConnection, ASilentServerIsLeftAfterTwoPeriodsAndTheNextOneTakesOver) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  // The first server reads everything and answers nothing, as one whose
  // host vanished without closing the connection; the second is sound.
  fake.set_script(Json{{"websocket", {{"connections", {{{"pongs", false}}, Json::object()}}}}});
  auto r = home.run(fake, [&](const test::RunResult& so_far) {
    return fake.ws_events("request").size() >= 2 && count(so_far.err, "connector online: ") >= 2 &&
           pings(fake, 2).size() >= 3;
  });

  EXPECT_EQ(count(r.err, "connector loop error: websocket read failed: no frame from the server for 2 s\n"), 1u)
      << r.err;
  auto requests = fake.ws_events("request");
  auto gone = of_conn(fake.ws_events("disconnected"), 1);
  ASSERT_GE(requests.size(), 2u) << r.err;
  ASSERT_EQ(gone.size(), 1u) << r.err;
  // One ping after a period of silence, then the connection ends a period
  // later: not sooner, and without a second ping first (so not a period or
  // more later, however slow the machine).
  EXPECT_EQ(pings(fake, 1).size(), 1u);
  EXPECT_GE(ms_between(requests[0], gone[0]), 2 * kPingMs);
  // The sound server that follows keeps the connection (the one loop error
  // above is the first server's).
  EXPECT_GE(pings(fake, 2).size(), 3u) << r.err;
}

}  // namespace
}  // namespace tc
