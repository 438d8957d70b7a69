// A runtime's processes through the built binary: none of them may wedge a
// task or outlive what the user was told, whichever connection a cancel
// comes on and even when the connector itself is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "common/json.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "support/fake_workbench.h"
#include "support/harness.h"

namespace tc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A connector home whose runtime is a scripted DeepSeek-TUI stand-in that
// records the pids of what it starts under `pids`.
struct Home {
  test::TempDir dir;
  fs::path config = dir / "conf" / "config.json";
  fs::path ws_log = dir / "ws-events.jsonl";
  fs::path pids = dir / "pids";

  Home(const test::FakeWorkbench& fake, const std::string& runtime_body) {
    fs::create_directories(dir / "project");
    fs::create_directories(pids);
    auto runtime = dir / "bin" / "deepseek-tui";
    test::write_script(runtime, "#!/usr/bin/python3\nimport json, os, subprocess, sys, time\n"
                                "PIDS = " + Json(pids.string()).dump() + "\n"
                                "def rec(name, pid):\n    open(os.path.join(PIDS, name), 'w').write(str(pid))\n"
                                "def say(text):\n"
                                "    print(json.dumps({'type': 'content', 'content': text}), flush=True)\n"
                                "rec('runtime', os.getpid())\n" + runtime_body);
    Json doc = {{"server_url", fake.base_url()}, {"device_id", "dev-1"}, {"token", "tok-1"},
                {"workspaces", Json::array({{{"label", "project"}, {"path", (dir / "project").string()},
                                              {"fingerprint", "sha256:p"}}})},
                {"runtime", {{"provider", "deepseek-tui"}, {"command", runtime.string()}}}};
    test::write_file(config, dump_pretty(doc));
  }

  std::vector<std::string> args(bool once) const {
    std::vector<std::string> a = {"--config", config.string(), "run"};
    if (once) a.push_back("--once");
    return a;
  }
  // `run` in the background.
  Result<platform::ChildProcess> spawn(const test::FakeWorkbench& fake) const {
    platform::SpawnOptions spawn;
    spawn.argv.push_back(test::connector_binary().string());
    for (auto& a : args(false)) spawn.argv.push_back(a);
    spawn.inherit_env = false;
    spawn.env_set = {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    for (auto& [k, v] : fake.client_env()) spawn.env_set[k] = v;
    spawn.stdout_mode = spawn.stderr_mode = platform::StdioMode::Null;
    return platform::spawn_process(spawn);
  }

  test::RunResult run(const test::FakeWorkbench& fake, bool once, int timeout,
                      std::function<bool(const test::RunResult&)> stop_when = {}) const {
    test::RunOptions o;
    o.env = fake.client_env();
    o.timeout_seconds = timeout;
    o.stop_when = std::move(stop_when);
    return test::run_connector(dir.path(), args(once), o);
  }

  std::optional<std::uint32_t> pid(const std::string& name) const {
    if (!fs::exists(pids / name)) return std::nullopt;
    std::string text = test::read_file(pids / name);
    if (text.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text));
  }
  std::uint32_t wait_pid(const std::string& name) const {
    for (int i = 0; i < 1000; ++i) {
      if (auto p = pid(name)) return *p;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the runtime never recorded " + name);
  }

  // The client's text frames, parsed, with the connection they came on.
  std::vector<std::pair<int, Json>> sent() const {
    std::vector<std::pair<int, Json>> out;
    if (!fs::exists(ws_log)) return out;
    for (auto& line : split_lines(test::read_file(ws_log))) {
      auto event = parse_json(line);
      if (!event || event->value("event", "") != "frame" || (*event)["opcode"] != "text") continue;
      if (auto m = parse_json((*event)["data"].get<std::string>())) out.emplace_back(event->value("conn", 0), *m);
    }
    return out;
  }
  // The "status[/reason]" of each command acknowledgement, in order.
  std::vector<std::string> acks(std::optional<int> conn = std::nullopt) const {
    std::vector<std::string> out;
    for (auto& [c, m] : sent())
      if (m["type"] == "task.command.ack" && (!conn || c == *conn))
        out.push_back(m.value("status", "") + (m.contains("reason") ? "/" + m.value("reason", "") : ""));
    return out;
  }

  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
};

Json ws(const Home& home, Json connections) {
  return Json{{"websocket", {{"log", home.ws_log.string()}, {"connections", std::move(connections)}}}};
}

Json task_start() {
  return {{"type", "task.start"}, {"task_id", 77}, {"connector_command_id", "cmd-77"},
          {"workspace_fingerprint", "sha256:p"}, {"prompt", "go"}};
}

Json expect(const std::string& text, int timeout_ms = 20000) {
  return {{"op", "expect"}, {"contains", text}, {"timeout_ms", timeout_ms}};
}

// Gone from the process table within a few seconds (a zombie still counts).
bool gone(std::uint32_t pid) {
  for (int i = 0; i < 500 && platform::is_process_running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !platform::is_process_running(pid);
}

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The runtime exits while a process it started (in a session of its own)
// still holds its standard output: the task still completes and nothing of
// the tree is left.
TEST(RuntimeProcesses, ARuntimeThatExitsWhileItsOutputIsHeldStillEndsItsTask) {
  test::FakeWorkbench fake;
  Home home(fake, "p = subprocess.Popen(['setsid', 'sleep', '300'])\nrec('held', p.pid)\nsay('all done')\n");
  fake.set_script(ws(home, Json::array({{{"steps",
                                          {expect("\"journal.sync\""),
                                           {{"op", "json"}, {"message", task_start()}},
                                           expect("\"connector_command_id\":\"cmd-77\",\"status\":\"completed\""),
                                           {{"op", "close"}, {"code", 1000}}}}}})));
  auto r = home.run(fake, true, 45);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
  EXPECT_TRUE(gone(home.wait_pid("runtime")));
  EXPECT_TRUE(gone(home.wait_pid("held")));
}

// The connection drops while the task runs; the cancel comes on the next
// one and still stops the runtime and its children.
TEST(RuntimeProcesses, ACancelOnTheNextConnectionStopsTheWholeTree) {
  test::FakeWorkbench fake;
  Home home(fake, "c = subprocess.Popen(['sleep', '300'])\nrec('child', c.pid)\n"
                  "g = subprocess.Popen(['setsid', 'sleep', '300'])\nrec('detached', g.pid)\n"
                  "say('working')\ntime.sleep(300)\n");
  Json cancel = {{"type", "task.cancel"}, {"task_id", 77}, {"connector_command_id", "cmd-77"}};
  fake.set_script(ws(home, Json::array({
                               {{"steps",
                                 {expect("\"journal.sync\""),
                                  {{"op", "json"}, {"message", task_start()}},
                                  expect("working"),
                                  {{"op", "drop"}}}}},
                               {{"steps",
                                 {expect("\"journal.sync\""),
                                  {{"op", "json"}, {"message", cancel}},
                                  expect("\"status\":\"cancelled\"")}}},
                               {{"refuse", 503}},
                           })));
  // The connector is stopped once the checks below are done, instead of
  // retrying the refused third connection until its time is up.
  std::atomic<bool> checked{false};
  auto running = std::async(std::launch::async, [&] {
    return home.run(fake, false, 25, [&](const test::RunResult&) { return checked.load(); });
  });
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }  // also when an assertion leaves early
  } done{checked};
  ASSERT_TRUE(eventually([&] { return !home.acks(2).empty() && home.acks(2).back().starts_with("cancelled"); }))
      << test::read_file(home.ws_log);
  // Checked while the connector still runs: the cancel did it, not the connector's end.
  EXPECT_TRUE(gone(home.wait_pid("runtime")));
  EXPECT_TRUE(gone(home.wait_pid("child")));
  EXPECT_TRUE(gone(home.wait_pid("detached")));
  checked = true;
  auto r = running.get();
  // Then replay repeats what the fake never acknowledged.
  auto acks = home.acks(2);
  ASSERT_GE(acks.size(), 2u) << r.err;
  EXPECT_EQ(std::vector<std::string>(acks.begin(), acks.begin() + 2),
            (std::vector<std::string>{"cancel_requested", "cancelled"}))
      << r.err;
}

// A cancel whose kill keeps failing: the runtime has exited and been reaped
// while a process it started holds its standard error, so its pid stays
// recorded and every attempt finds nothing to kill. The retries must not
// hold up the connection: the server's ping, sent once it heard
// "cancel_requested", is answered before the cancel's outcome goes out.
TEST(RuntimeProcesses, AStubbornKillDoesNotHoldUpTheConnection) {
  test::FakeWorkbench fake;
  Home home(fake, "g = subprocess.Popen(['setsid', 'sleep', '300'], stdout=subprocess.DEVNULL)\n"
                  "rec('held', g.pid)\nsay('exiting')\n");
  Json cancel = {{"type", "task.cancel"}, {"task_id", 77}, {"connector_command_id", "cmd-77"}};
  fake.set_script(ws(home, Json::array({{{"steps",
                                          {expect("\"journal.sync\""),
                                           {{"op", "json"}, {"message", task_start()}},
                                           expect("exiting"),
                                           {{"op", "sleep"}, {"ms", 300}},
                                           {{"op", "json"}, {"message", cancel}},
                                           expect("\"status\":\"cancel_requested\""),
                                           {{"op", "ping"}, {"data", "p-1"}},
                                           {{"op", "expect"}, {"kind", "pong"}, {"timeout_ms", 20000}},
                                           expect("\"status\":\"cancel_failed\""),
                                           // The run's own end, once its output's grace is over.
                                           expect("\"status\":\"cancelled\""),
                                           {{"op", "close"}, {"code", 1000}}}}}})));
  auto r = home.run(fake, true, 45);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Frames from the connector in the order they arrived, and when.
  std::optional<std::size_t> pong, outcome;
  std::int64_t cancel_sent = 0, pong_at = 0, outcome_at = 0;
  std::size_t index = 0;
  for (auto& line : Home::split_lines(test::read_file(home.ws_log))) {
    auto e = parse_json(line);
    if (!e) continue;
    if ((*e)["event"] == "sent" && line.find("task.cancel") != std::string::npos) cancel_sent = e->value("t_ns", 0LL);
    if ((*e)["event"] != "frame") continue;
    ++index;
    if ((*e)["opcode"] == "pong" && !pong) {
      pong = index;
      pong_at = e->value("t_ns", 0LL);
    }
    if ((*e)["opcode"] == "text" && !outcome && line.find("cancel_failed") != std::string::npos &&
        line.find("task.command.ack") != std::string::npos) {
      outcome = index;
      outcome_at = e->value("t_ns", 0LL);
    }
  }
  ASSERT_TRUE(pong && outcome) << test::read_file(home.ws_log);
  EXPECT_LT(*pong, *outcome) << "the ping waited for the kill's retries";
  std::cout << "cancel to pong " << (pong_at - cancel_sent) / 1000000 << " ms, to its outcome "
            << (outcome_at - cancel_sent) / 1000000 << " ms\n";
  EXPECT_TRUE(gone(home.wait_pid("held")));
}

// kill -9 of the connector: its runtime dies with it; the next start ends
// what was left of the tree and tells the server the task failed.
TEST(RuntimeProcesses, AKilledConnectorLeavesNothingRunningAndItsTaskIsClosedAtTheNextStart) {
  test::FakeWorkbench fake;
  Home home(fake, "g = subprocess.Popen(['setsid', 'sleep', '300'])\nrec('detached', g.pid)\n"
                  "say('working')\ntime.sleep(300)\n");
  fake.set_script(ws(home, Json::array({
                               {{"steps",
                                 {expect("\"journal.sync\""), {{"op", "json"}, {"message", task_start()}}}}},
                               {{"replies", {{"journal.sync", Json::array({{{"type", "journal.sync.result"}}})}}},
                                {"steps",
                                 {expect("\"journal.sync\""),
                                  expect("\"type\":\"task.command.ack\""),
                                  {{"op", "close"}, {"code", 1000}}}}},
                           })));
  auto connector = home.spawn(fake);
  ASSERT_TRUE(connector);
  std::uint32_t runtime = home.wait_pid("runtime");
  std::uint32_t detached = home.wait_pid("detached");
  ASSERT_TRUE(eventually([&] { return test::read_file(home.ws_log).find("working") != std::string::npos; }));
  ::kill(connector->pid(), SIGKILL);
  ASSERT_TRUE(connector->wait());
  EXPECT_TRUE(gone(runtime)) << "the runtime dies with its connector";

  auto r = home.run(fake, true, 30);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(gone(detached)) << "what left the runtime's group is ended at the next start";
  auto acks = home.acks(2);
  EXPECT_NE(std::find(acks.begin(), acks.end(), "failed/connector_stopped"), acks.end()) << r.err;
  bool told = false;
  for (auto& [conn, m] : home.sent())
    if (conn == 2 && m["type"] == "task.event" && m["status"] == "failed" &&
        m["payload"].value("diagnostic_status", "") == "connector_stopped")
      told = true;
  EXPECT_TRUE(told) << test::read_file(home.ws_log);
}

// A stop signal during a task (a service manager, Ctrl-C, a closed
// terminal): the connector ends the runtime's whole tree, tells the server
// the task failed because it was stopped, and exits as shells expect. A
// second signal, sent at once, ends it with its own status.
TEST(RuntimeProcesses, AStopSignalEndsTheTreeClosesTheTaskAndExitsAsShellsExpect) {
  struct Case {
    std::vector<int> signals;
    int status;
  } cases[] = {{{SIGTERM}, 143}, {{SIGINT}, 130}, {{SIGHUP}, 129}, {{SIGINT, SIGTERM}, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE("signals " + std::to_string(c.signals.size()) + ", first " + std::to_string(c.signals[0]));
    test::FakeWorkbench fake;
    Home home(fake, "c = subprocess.Popen(['sleep', '300'])\nrec('child', c.pid)\n"
                    "g = subprocess.Popen(['setsid', 'sleep', '300'])\nrec('detached', g.pid)\n"
                    "say('working')\ntime.sleep(300)\n");
    fake.set_script(ws(home, Json::array({{{"steps",
                                            {expect("\"journal.sync\""),
                                             {{"op", "json"}, {"message", task_start()}}}}}})));
    auto connector = home.spawn(fake);
    ASSERT_TRUE(connector);
    const std::uint32_t runtime = home.wait_pid("runtime"), child = home.wait_pid("child"),
                        detached = home.wait_pid("detached");
    ASSERT_TRUE(eventually([&] { return test::read_file(home.ws_log).find("working") != std::string::npos; }));
    for (int signo : c.signals) ::kill(connector->pid(), signo);
    auto status = connector->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, std::optional<int>(c.status)) << status->text();
    if (c.signals.size() > 1) {
      // The second signal may have cut the stop short of the tree.
      for (std::uint32_t pid : {runtime, child, detached}) (void)platform::kill_process_tree(pid);
      continue;
    }
    EXPECT_TRUE(gone(runtime));
    EXPECT_TRUE(gone(child));
    EXPECT_TRUE(gone(detached));
    // Replay may have sent them again: the first copies, in order.
    std::vector<std::string> acks;
    for (auto& a : home.acks(1))
      if (std::find(acks.begin(), acks.end(), a) == acks.end()) acks.push_back(a);
    EXPECT_EQ(acks, (std::vector<std::string>{"running", "failed/connector_stopped"})) << test::read_file(home.ws_log);
    bool told = false;
    for (auto& [conn, m] : home.sent())
      if (m["type"] == "task.event" && m["status"] == "failed" &&
          m["payload"].value("diagnostic_status", "") == "connector_stopped")
        told = true;
    EXPECT_TRUE(told) << test::read_file(home.ws_log);
  }
}

}  // namespace
}  // namespace tc
