// A runtime's processes through the built binary: none of them may wedge a
// task or outlive what the user was told, whichever connection a cancel
// comes on and even when the connector itself is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>

#include "runtime_processes_fixture.h"

namespace tc {
namespace {

using namespace runtime_processes;

// The runtime exits while a process it started (in a session of its own)
// still holds its standard output: the task still completes and nothing of
// the tree is left.
TEST(RuntimeProcesses, ARuntimeThatExitsWhileItsOutputIsHeldStillEndsItsTask) {
  test::FakeWorkbench fake;
  Home home(fake, [](const fs::path& pids) { return test::RuntimeScript().detached(pids / "held").out(say("all done")); });
  fake.set_script(closing_script(home, "completed"));
  auto r = home.run(fake, true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
  EXPECT_TRUE(gone(home.wait_pid("runtime")));
  EXPECT_TRUE(gone(home.wait_pid("held")));
}

// The runtime starts a process that leaves its tree and keeps writing to the
// standard output it inherited: the task still completes once the runtime
// has exited, and the writer goes once its output is closed.
TEST(RuntimeProcesses, ARuntimeThatLeftAWriterBehindStillEndsItsTask) {
  test::FakeWorkbench fake;
  Home home(fake, [](const fs::path& pids) {
    return test::RuntimeScript().escaped_writer(pids / "writer").out(say("all done"));
  });
  fake.set_script(closing_script(home, "completed"));
  auto r = home.run(fake, true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.distinct_acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
  EXPECT_TRUE(gone(home.wait_pid("writer")));
}

// The connection drops while the task runs; the cancel comes on the next
// one and still stops the runtime and its children.
TEST(RuntimeProcesses, ACancelOnTheNextConnectionStopsTheWholeTree) {
  test::FakeWorkbench fake;
  Home home(fake, [](const fs::path& pids) {
    return test::RuntimeScript().sleeper(pids / "child").detached(pids / "detached").out(say("working")).hang();
  });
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
    return home.run(fake, false, [&](const test::RunResult&) { return checked.load(); });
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
#ifdef _WIN32
  GTEST_SKIP() << "what the runtime starts cannot leave its Job Object, which the cancel ends with the runtime's "
                  "group: the holder of standard error goes too, so no kill keeps failing";
#endif
  test::FakeWorkbench fake;
  Home home(fake, [](const fs::path& pids) { return test::RuntimeScript().detached_stderr(pids / "held").out(say("exiting")); });
  Json cancel = {{"type", "task.cancel"}, {"task_id", 77}, {"connector_command_id", "cmd-77"}};
  // The cancel goes once the test has seen the runtime reaped.
  const fs::path reaped = home.dir / "reaped";
  fake.set_script(ws(home, Json::array({{{"steps",
                                          {expect("\"journal.sync\""),
                                           {{"op", "json"}, {"message", task_start()}},
                                           expect("exiting"),
                                           {{"op", "await_file"}, {"path", test::host_path(reaped)}},
                                           {{"op", "json"}, {"message", cancel}},
                                           expect("\"status\":\"cancel_requested\""),
                                           {{"op", "ping"}, {"data", "p-1"}},
                                           {{"op", "expect"}, {"kind", "pong"}},
                                           expect("\"status\":\"cancel_failed\""),
                                           // The run's own end, once its output's grace is over.
                                           expect("\"status\":\"cancelled\""),
                                           {{"op", "close"}, {"code", 1000}}}}}})));
  auto running = std::async(std::launch::async, [&] { return home.run(fake, true); });
  EXPECT_TRUE(gone(home.wait_pid("runtime")));
  test::write_file(reaped, "");
  auto r = running.get();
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
  Home home(fake, [](const fs::path& pids) { return test::RuntimeScript().detached(pids / "detached").out(say("working")).hang(); });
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
  test::kill_at_once(static_cast<std::uint32_t>(connector->pid()));
  ASSERT_TRUE(connector->wait());
  EXPECT_TRUE(gone(runtime)) << "the runtime dies with its connector";

  auto r = home.run(fake, true);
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

}  // namespace
}  // namespace tc
