// Stop signals to the built binary while a runtime runs (Windows has no
// signals to send it).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "runtime_processes_fixture.h"

namespace tc {
namespace {

using namespace runtime_processes;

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
    Home home(fake, [](const fs::path& pids) {
      return test::RuntimeScript().sleeper(pids / "child").detached(pids / "detached").out(say("working")).hang();
    });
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
