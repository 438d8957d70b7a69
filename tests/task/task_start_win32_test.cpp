// Tasks on Windows itself, from task.start to the messages for the server,
// on a scripted CodeX CLI started each of the ways a Windows install leaves
// it: its own program, a plain batch file that cmd.exe runs ("cmd-batch"),
// and an npm shim read for the script that node.exe runs ("node-script").
// A cancel ends the runtime with everything it started.
#include <gtest/gtest.h>

#include <thread>

#include "common/text.h"
#include "platform/process_tree.h"
#include "runtime/discovery/launch_plan.h"
#include "support/runtime_sandbox.h"
#include "support/capture_stderr.h"
#include "support/harness.h"
#include "support/scripted_runtime.h"
#include "task/task_cancel.h"
#include "task/task_start.h"
#include "task_fixture.h"

namespace tc {
using namespace tc::task;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

enum class Way { Direct, Batch, NodeShim };

struct WayCase {
  Way way;
  const char* strategy;
};
const WayCase kWays[] = {{Way::Direct, "direct"}, {Way::Batch, "cmd-batch"}, {Way::NodeShim, "node-script"}};

struct WindowsTask {
  test::RuntimeSandbox box;
  test::TaskFixture f;
  // A space in every folder, as in many a user's profile.
  fs::path workspace = f.dir / "work space";
  fs::path runtime_dir = f.dir / "run time";
  fs::path args_file = f.dir / "args";
  fs::path stdin_file = f.dir / "stdin";
  config::ConnectorConfig config;

  WindowsTask() {
    fs::create_directories(workspace);
    config.device_id = "dev-1";
    config.server_url = "http://127.0.0.1:9";
    config.token = "device-token";
    config.workspaces = {config::WorkspaceConfig{"proj", path_text(workspace), "sha256:abc"}};
    config.runtime.provider = "codex-cli";
  }

  // The runtime, started `way`; the command the configuration names.
  fs::path install(Way way, const test::RuntimeScript& body) {
    const auto script = test::RuntimeScript().args_to(args_file).stdin_to(stdin_file).then(body);
    fs::path command;
    if (way == Way::Direct) {
      command = test::write_runtime(runtime_dir / "codex", script);
    } else if (way == Way::Batch) {
      // The program is named without its extension, so the batch file names
      // no program the plan could start itself.
      test::write_runtime(runtime_dir / "impl" / "codex-impl", script);
      command = runtime_dir / "codex.cmd";
      // Named from the batch file's own folder, as npm's shims do: cmd.exe
      // reads a batch file's lines in the console's code page, not UTF-8.
      test::write_file(command, "@\"%~dp0impl\\codex-impl\" %*\r\n");
    } else {
      test::write_runtime(runtime_dir / "node", script);
      test::write_file(runtime_dir / "node_modules" / "pkg" / "bin" / "codex.js", "// the runtime\n");
      command = runtime_dir / "codex.cmd";
      // npm's older shim; cmd.exe runs it too (discovery's --version).
      test::write_file(command, "@ECHO off\r\nSETLOCAL\r\nSET dp0=%~dp0\r\nSET \"_prog=%dp0%\\node.exe\"\r\n"
                                "\"%_prog%\"  \"%dp0%\\node_modules\\pkg\\bin\\codex.js\" %*\r\n");
    }
    config.runtime.command = path_text(command);
    return command;
  }

  Json start_message() const {
    return {{"type", "task.start"},
            {"task_id", 12},
            {"connector_command_id", "cmd-1"},
            {"workspace_fingerprint", "sha256:abc"},
            {"prompt", "fix the bug: \"a & b\" ^ 100% \xe4\xb8\xad\xe6\x96\x87"}};
  }
  Result<void> start() {
    TaskStartOptions options;
    options.lock_wait = {300ms, 20ms};
    return handle_task_start(f.config_path, config, f.ends.link, f.state, start_message(), options);
  }
  // The task events queued for the server, as their payloads.
  std::vector<Json> sent_payloads() {
    std::vector<Json> out;
    for (const auto& m : f.sent("task.event")) out.push_back(m["payload"]);
    return out;
  }
};

const test::RuntimeScript kAnswer =
    test::RuntimeScript()
        .out(R"({"type":"thread.started","thread_id":"T-win"})")
        .out(R"({"type":"item.completed","item":{"type":"agent_message","text":"done on Windows"}})")
        .out(R"({"type":"turn.completed"})");

TEST(WindowsTaskStart, EachWayRunsTheTaskAndItsEventsGoToTheServer) {
  for (const auto& c : kWays) {
    SCOPED_TRACE(c.strategy);
    WindowsTask t;
    fs::path command = t.install(c.way, kAnswer);
    EXPECT_EQ(discovery::resolve_command_launch(path_text(command)).strategy, c.strategy);
    test::StderrCapture err;
    auto r = t.start();
    ASSERT_TRUE(r) << r.error().full() << "\n" << err.text();

    // The prompt went on standard input whole, and the options reached the
    // program unchanged whichever way it was started.
    EXPECT_TRUE(test::read_file(t.stdin_file).ends_with(t.start_message()["prompt"].get<std::string>()));
    Strings args = test::read_lines(t.args_file);
    if (c.way == Way::NodeShim) {
      ASSERT_FALSE(args.empty());
      EXPECT_EQ(args.front(), path_text(t.runtime_dir / "node_modules" / "pkg" / "bin" / "codex.js"));
      args.erase(args.begin());
    }
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "exec");
    EXPECT_EQ(args.back(), "-");

    EXPECT_EQ(t.f.acks(), (Strings{"running", "completed"}));
    bool answer_sent = false, session_bound = false;
    for (const auto& p : t.sent_payloads()) {
      if (p.dump().find("done on Windows") != std::string::npos) answer_sent = true;
      if (p.value("display_kind", "") == "runtime_session_bound") session_bound = p["runtime_session_id"] == "T-win";
    }
    EXPECT_TRUE(answer_sent);
    EXPECT_TRUE(session_bound);
    EXPECT_NE(err.text().find("strategy=" + std::string(c.strategy)), std::string::npos) << err.text();
  }
}

TEST(WindowsTaskStart, ACancelEndsTheRuntimeWithEverythingItStarted) {
  for (const auto& c : kWays) {
    SCOPED_TRACE(c.strategy);
    WindowsTask t;
    const fs::path started = t.f.dir / "started", grandchild_file = t.f.dir / "grandchild";
    t.install(c.way, test::RuntimeScript()
                         .done_on_arg("--version")
                         .done_on_arg("--help")
                         .out(R"({"type":"thread.started","thread_id":"T-x"})")
                         .grandchild(grandchild_file)
                         .touch(started)
                         .hang());
    test::StderrCapture quiet;
    std::atomic<bool> ended{false};
    std::thread task([&] {
      auto r = t.start();
      EXPECT_TRUE(r) << r.error().full();
      ended = true;
    });
    test::eventually([&] { return ended || (fs::exists(started) && t.f.state->command_registry.process_of("cmd-1")); });
    const std::string pid_text = test::read_file(grandchild_file);
    ASSERT_TRUE(handle_task_cancel(t.f.ends.link, *t.f.state, Json{{"task_id", 12}, {"connector_command_id", "cmd-1"}}));
    task.join();
    ASSERT_FALSE(pid_text.empty());
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(pid_text));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_running(grandchild); })) << grandchild;
    EXPECT_EQ(t.f.acks().back(), "cancelled");
    EXPECT_FALSE(t.f.state->command_registry.is_active("cmd-1"));
  }
}

}  // namespace
}  // namespace tc
