// Ctrl-C during a task, through the console as Windows delivers it: the
// connector closes the task as stopped and exits with the status Windows'
// shells show for Ctrl-C. A test process under Wine has a console that
// takes no events; one it makes itself does, for Ctrl-C only (Ctrl-Break
// fails with error 6, a closed console cannot be sent): those are read as
// text in tests/platform/stop_signal_win32_test.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/process.h"
#include "run_loop_fixture.h"
#include "support/scripted_runtime.h"

namespace tc {
namespace {

using namespace std::chrono_literals;
using namespace tc::run_loop_fixture;

using test::eventually;

TEST(StopOnWindows, CtrlCEndsTheTaskAsStoppedAndExitsAsWindowsShellsExpect) {
  // The connector starts in a process group of its own (as every child does
  // here) and shares this console, so the event reaches it alone.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  for (int presses : {1, 2}) {
    SCOPED_TRACE("Ctrl-C pressed " + std::to_string(presses) + " times");
    FakeWorkbench fake;
    Home home(fake.base_url());
    const auto project = home.dir / "project";
    std::filesystem::create_directories(project);
    const auto runtime = test::write_runtime(
        home.dir / "bin" / "deepseek-tui",
        test::RuntimeScript().version("deepseek-tui 0.8.40").out(R"({"type":"content","content":"working"})").hang());
    Json doc = config_doc(fake.base_url());
    doc["workspaces"] = Json::array({{{"label", "project"}, {"path", project.string()}, {"fingerprint", "sha256:p"}}});
    doc["runtime"] = {{"provider", "deepseek-tui"}, {"command", runtime.string()}};
    test::write_file(home.config, dump_pretty(doc));
    Json start = {{"type", "task.start"}, {"task_id", 77}, {"connector_command_id", "cmd-77"},
                  {"workspace_fingerprint", "sha256:p"}, {"prompt", "go"}};
    fake.set_script(ws_script(home, Json{{"steps",
                                          {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                                           {{"op", "json"}, {"message", start}}}}}));

    platform::SpawnOptions spawn;
    spawn.argv = {test::connector_binary().string(), "--config", home.config.string(), "run"};
    spawn.inherit_env = false;
    spawn.env_set = test::base_child_env(home.dir.path());
    for (const auto& [k, v] : fake.client_env()) spawn.env_set[k] = v;
    spawn.stdout_mode = spawn.stderr_mode = platform::StdioMode::Null;
    spawn.die_with_parent = true;
    auto connector = platform::spawn_process(spawn);
    ASSERT_TRUE(connector) << connector.error().full();
    struct EndOnExit {
      platform::ChildProcess& child;
      ~EndOnExit() {
        if (!child.has_exited()) child.kill_group();
      }
    } end_on_exit{*connector};

    ASSERT_TRUE(eventually([&] {
      return std::filesystem::exists(home.ws_log) && test::read_file(home.ws_log).find("working") != std::string::npos;
    })) << (std::filesystem::exists(home.ws_log) ? test::read_file(home.ws_log) : "no WebSocket log");
    const auto pid = static_cast<DWORD>(connector->pid());
    for (int i = 0; i < presses; ++i) ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, pid)) << ::GetLastError();
    ASSERT_TRUE(eventually([&] { return connector->has_exited(); })) << "Ctrl-C did not end the connector";
    auto status = connector->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, std::optional<int>(static_cast<int>(0xC000013Au))) << status->text();
    if (presses > 1) continue;  // the second press may cut the stop short

    std::vector<std::string> acks;
    bool told = false;
    for (auto& m : home.sent_messages()) {
      if (m["type"] == "task.command.ack") {
        std::string ack = m.value("status", "") + (m.contains("reason") ? "/" + m.value("reason", "") : "");
        if (std::find(acks.begin(), acks.end(), ack) == acks.end()) acks.push_back(ack);
      }
      if (m["type"] == "task.event" && m["status"] == "failed" &&
          m["payload"].value("diagnostic_status", "") == "connector_stopped")
        told = true;
    }
    EXPECT_EQ(acks, (std::vector<std::string>{"running", "failed/connector_stopped"})) << test::read_file(home.ws_log);
    EXPECT_TRUE(told) << test::read_file(home.ws_log);
  }
}

}  // namespace
}  // namespace tc
