// A server that vanished without a word, in network namespaces the test makes
// itself: the server's end of a veth pair goes down, the server dies behind
// it (its FIN never arrives), a new server starts on the same address, and
// the link comes back. An idle connector must find its way to the new one.
// Needs root and ip(8); skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"

namespace tc {
namespace {

using Clock = std::chrono::steady_clock;
using test::FakeWorkbench;

// Long enough that a pong always comes back within one on a loaded machine.
constexpr int kPingMs = 1000;

// A namespace for the server, joined to this one by a veth pair.
class ServerNamespace {
 public:
  ServerNamespace() {
    const std::string id = std::to_string(::getpid() % 100000);
    name_ = "tcws" + id;
    host_if_ = "tcwh" + id;
    ns_if_ = "tcwn" + id;
    const std::string net = "10.213." + std::to_string(::getpid() % 250) + ".";
    server_ip_ = net + "2";
    if (::geteuid() != 0) {
      why_ = "not root";
      return;
    }
    if (!std::filesystem::exists("/usr/sbin/ip") && !std::filesystem::exists("/sbin/ip")) {
      why_ = "ip(8) is not installed";
      return;
    }
    made_ = run({"ip", "netns", "add", name_});
    ok_ = made_ && run({"ip", "link", "add", host_if_, "type", "veth", "peer", "name", ns_if_}) &&
          run({"ip", "link", "set", ns_if_, "netns", name_}) && run({"ip", "addr", "add", net + "1/30", "dev", host_if_}) &&
          run({"ip", "link", "set", host_if_, "up"}) && in_ns({"ip", "addr", "add", server_ip_ + "/30", "dev", ns_if_}) &&
          in_ns({"ip", "link", "set", "lo", "up"}) && set_link(true);
  }
  ~ServerNamespace() {
    if (!made_) return;
    run({"ip", "link", "del", host_if_});
    run({"ip", "netns", "del", name_});
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& server_ip() const { return server_ip_; }
  std::vector<std::string> launcher() const { return {"ip", "netns", "exec", name_}; }
  // The server's end of the link: down drops every packet either way, without a word.
  bool set_link(bool up) { return in_ns({"ip", "link", "set", ns_if_, up ? "up" : "down"}); }

 private:
  bool run(const std::vector<std::string>& argv) {
    auto r = test::run_on_host(argv, dir_.path());
    if (r.exit_code != 0 && why_.empty()) why_ = argv[0] + " " + argv[1] + " " + argv[2] + ": " + r.stderr_text;
    return r.exit_code == 0;
  }
  bool in_ns(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return run(argv);
  }

  test::TempDir dir_;
  std::string name_, host_if_, ns_if_, server_ip_, why_;
  bool made_ = false;
  bool ok_ = false;
};

std::size_t pings_of(const FakeWorkbench& fake) {
  std::size_t n = 0;
  for (const auto& e : fake.ws_events("frame")) n += e["opcode"] == "ping";
  return n;
}

TEST(VanishedServer, AnIdleConnectorFindsTheNewServerSoonAfterThePathReturns) {
  ServerNamespace net;
  if (!net.ok()) GTEST_SKIP() << "network namespaces unavailable: " << net.why();
  FakeWorkbench::Options options;
  options.host = net.server_ip();
  options.launcher = net.launcher();
  auto first = std::make_unique<FakeWorkbench>(options);
  options.port = first->port();
  std::unique_ptr<FakeWorkbench> second;

  test::TempDir home;
  auto config = home / "conf" / "config.json";
  test::write_file(config, dump_pretty(Json{{"server_url", first->base_url()},
                                            {"device_id", "dev-vanish"},
                                            {"token", "tok-vanish"},
                                            {"workspaces", Json::array()}}));
  enum class Phase { Online, Down, Left, Up, Back } phase = Phase::Online;
  Clock::time_point online_at, left_at, up_at, back_at;
  test::RunOptions o;
  o.env["TESSARYN_WS_PING_MS"] = std::to_string(kPingMs);
  o.env["TESSARYN_RECONNECT_PAUSE_MS"] = "200";
  o.stop_when = [&](const test::RunResult& so_far) {
    switch (phase) {
      case Phase::Online:
        // Online and idle for a while.
        if (first->ws_events("request").empty()) return false;
        if (online_at == Clock::time_point{}) online_at = Clock::now();
        if (Clock::now() - online_at < std::chrono::seconds(1)) return false;
        // The path goes, the server dies behind it, and its successor
        // listens on the same address before the path returns.
        net.set_link(false);
        first.reset();
        second = std::make_unique<FakeWorkbench>(options);
        phase = Phase::Down;
        return false;
      case Phase::Down:
        // The connector gives the silent server up; it then tries to reach
        // the address a while longer before the path returns.
        if (so_far.err.find("no frame from the server") == std::string::npos) return false;
        left_at = Clock::now();
        phase = Phase::Left;
        return false;
      case Phase::Left:
        if (Clock::now() - left_at < std::chrono::milliseconds(1500)) return false;
        net.set_link(true);
        up_at = Clock::now();
        phase = Phase::Up;
        return false;
      case Phase::Up:
        if (second->ws_events("request").empty() || pings_of(*second) < 2) return false;
        back_at = Clock::now();
        phase = Phase::Back;
        return true;
      case Phase::Back:
        return true;
    }
    return true;
  };
  auto r = test::run_connector(home.path(), {"--config", config.string(), "run"}, o);

  ASSERT_EQ(phase, Phase::Back) << r.err;
  const auto back_after = std::chrono::duration_cast<std::chrono::milliseconds>(back_at - up_at).count();
  std::cerr << "online on the new server " << back_after << " ms after the path returned\n";
  EXPECT_LT(back_after, 30000) << r.err;
  EXPECT_NE(r.err.find("connector loop error: websocket read failed: no frame from the server for 2 s"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tc
