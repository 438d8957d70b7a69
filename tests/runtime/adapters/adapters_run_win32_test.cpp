// Runtime runs on Windows itself with scripted runtimes: what reaches the
// program through a batch file, and the limits of a Windows command line,
// 32,767 characters, and 8,191 when cmd.exe reads it.
#include <gtest/gtest.h>

#include <future>

#include "adapters_run_fixture.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/process_text.h"
#include "platform/process_tree.h"
#include "support/capture_stderr.h"
#include "support/scripted_runtime.h"

namespace tc {
using namespace tc::adapters;
namespace {

namespace fs = std::filesystem;

struct ScriptedRun : test::AdapterRun {
  fs::path args = rec / "args.txt";
  fs::path input = rec / "stdin.txt";

  // The runtime as a program of its own, or behind a plain batch file.
  fs::path install(const std::string& name, bool batch, const test::RuntimeScript& body) {
    const auto script = test::RuntimeScript().args_to(args).stdin_to(input).then(body);
    if (!batch) return test::write_runtime(sandbox.bin / name, script);
    test::write_runtime(sandbox.dir / "impl" / (name + "-impl"), script);
    const fs::path shim = sandbox.bin / (name + ".cmd");
    // Named from the batch file's own folder, as npm's shims do: cmd.exe
    // reads a batch file's lines in the console's code page, not UTF-8.
    test::write_file(shim, "@\"%~dp0..\\impl\\" + name + "-impl\" %*\r\n");
    return shim;
  }
  void use_claude(const fs::path& command) {
    request.config.runtime.provider = "claude-code";
    request.config.runtime.command = path_text(command);
    request.config.server_url = "http://127.0.0.1:9";
    request.config.token = "device-token";
    request.config.runtime_model = "m-test";
    request.config.runtime.permission = "default";
  }
};

TEST(WindowsRun, APromptTooLongForTheCommandLineGoesToClaudeOnStandardInput) {
  struct Case {
    bool batch;
    std::size_t size;
    const char* tail;
    bool on_stdin;
  } cases[] = {
      {false, 30000, " a&b\nc", false},  // fits the 32,767 of a command line
      {false, 40000, " a&b", true},
      {true, 7000, " a&b", false},  // fits the 8,191 of cmd.exe
      {true, 9000, " a&b", true},
      {true, 10, "\nnext line", true},  // no argument through cmd.exe holds a line break
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + c.tail + (c.batch ? " through cmd.exe" : ""));
    ScriptedRun run;
    run.use_claude(run.install("claude", c.batch, test::RuntimeScript().out(R"({"type":"result","result":"ok"})")));
    run.request.prompt = std::string(c.size, 'p') + c.tail;
    test::StderrCapture err;
    auto result = run_claude_code(run.request);
    ASSERT_TRUE(result) << result.error().full() << "\n" << err.text();
    const std::string args = test::read_file(run.args);
    if (c.on_stdin) {
      EXPECT_EQ(test::read_file(run.input), run.request.prompt);
      EXPECT_TRUE(args.starts_with("-p\n--model\n")) << args;
    } else {
      EXPECT_EQ(test::read_file(run.input), "");
      EXPECT_TRUE(args.starts_with("-p\n" + run.request.prompt + "\n--model\n"));
    }
  }
}

// Whether the process ends within a few seconds.
bool ends_soon(const fs::path& pid_file) {
  const std::string text = test::read_file(pid_file);
  if (text.empty()) return false;
  const auto pid = static_cast<std::uint32_t>(std::stoul(text));
  return test::AdapterRun::eventually([&] { return !platform::is_process_running(pid); });
}

TEST(WindowsRun, ClaudeCancelAndInvalidOutputEndTheWholeTree) {
  {
    ScriptedRun run;
    const fs::path grandchild = run.rec / "grandchild";
    run.use_claude(run.install("claude", false,
                               test::RuntimeScript()
                                   .done_on_arg("--version")
                                   .out(R"({"type":"system","session_id":"x"})")
                                   .grandchild(grandchild)
                                   .hang()));
    test::StderrCapture err;
    auto running = std::async(std::launch::async, [&] { return run_claude_code(run.request); });
    ASSERT_TRUE(test::AdapterRun::eventually([&] { return !run.events().empty() && fs::exists(grandchild); }));
    run.sink->cancel();
    auto result = running.get();
    ASSERT_FALSE(result);
    // Killed through taskkill: an exit code, no signal.
    EXPECT_TRUE(result.error().plain().starts_with("claude-code exited with exit code: ")) << result.error().plain();
    EXPECT_NE(result.error().plain().find(" before writing"), std::string::npos) << result.error().plain();
    EXPECT_TRUE(ends_soon(grandchild));
  }
  {
    ScriptedRun run;
    const fs::path grandchild = run.rec / "grandchild";
    run.use_claude(run.install("claude", false, test::RuntimeScript()
                                                               .done_on_arg("--version")
                                                               .grandchild(grandchild)
                                                               .write("\xc3(\n")
                                                               .hang()));
    test::StderrCapture err;
    auto result = run_claude_code(run.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "failed to read claude-code stdout: stream did not contain valid UTF-8");
    EXPECT_TRUE(run.events().empty());
    EXPECT_TRUE(ends_soon(grandchild));
    EXPECT_FALSE(run.sink->tracked());
  }
}

TEST(WindowsRun, CodexExitsAreReportedWithTheirStatusKindAndHint) {
  const std::string generic =
      "Local AI coding runtime failed. Check the connector terminal output and runtime configuration. Detail: ";
  struct Case {
    test::RuntimeScript body;
    std::string status;
    std::string stderr_text;
    std::string kind;
  } cases[] = {
      {test::RuntimeScript().exit(1), "exit code: 1", "", "exec_failed"},
      {test::RuntimeScript().err("  Please LOGIN first ").exit(3), "exit code: 3", "Please LOGIN first",
       "login_required"},
      // A crash's NTSTATUS, in hexadecimal.
      {test::RuntimeScript().out(R"({"type":"turn.started"})").exit(static_cast<int>(0xC0000005u)),
       "exit code: 0xc0000005", "", "exec_failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedRun run;
    run.request.config.runtime.provider = "codex-cli";
    run.request.config.runtime.command = path_text(run.install(
        "codex", false, test::RuntimeScript().done_on_arg("--version").done_on_arg("--help").then(c.body)));
    test::StderrCapture err;
    auto result = run_codex_cli(run.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "codex-cli exited with " + c.status + ": " + c.stderr_text);
    EXPECT_EQ(test::read_file(run.input), run.request.prompt);
    const Json last = run.payloads().back();
    EXPECT_EQ(last["content"], "codex-cli exited with " + c.status);
    EXPECT_EQ(last["diagnostic_status"], c.kind);
    if (c.kind == "exec_failed") {
      EXPECT_EQ(last["message"], generic);
    }
  }
}

TEST(WindowsRun, DeepseekGetsItsPromptAsOneArgumentOrALengthError) {
  ScriptedRun run;
  run.request.config.runtime.provider = "deepseek-tui";
  run.request.config.runtime.command =
      path_text(run.install("deepseek-tui", false, test::RuntimeScript().version("deepseek-tui 0.8.40").out(R"({"type":"content","content":"ok"})")));
  run.request.config.server_url = "https://wb.example";
  run.request.config.token = "device-token";
  run.request.prompt = "fix \"it\" & more ^ \\\\server\\share\\ \xe4\xb8\xad\xe6\x96\x87\nplease";
  test::StderrCapture err;
  run.request.provider = runtime_provider_in_force(run.request.config.runtime.provider);
  auto result = run_task_runtime(run.request);
  ASSERT_TRUE(result) << result.error().full() << "\n" << err.text();
  const std::string args = test::read_file(run.args);
  EXPECT_TRUE(args.starts_with("exec\n")) << args;
  EXPECT_NE(args.find("\n" + run.request.prompt + "\n"), std::string::npos) << args;

  run.request.prompt = std::string(40000, 'p');
  auto too_long = run_task_runtime(run.request);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().full(),
            "the prompt is 40000 bytes, too long for DeepSeek-TUI, which takes it as one command-line argument of at "
            "most 32766 bytes");
}

// A run that cannot start (a NUL would cut the prompt's argument short)
// fails with the outer message, and standard error says why.
TEST(WindowsRun, ADeepseekRunThatCannotStartSaysWhy) {
  ScriptedRun run;
  run.request.config.runtime.provider = "deepseek-tui";
  run.request.config.runtime.command = path_text(
      run.install("deepseek-tui", false, test::RuntimeScript().version("deepseek-tui 0.8.40").out(R"({"type":"content","content":"ok"})")));
  run.request.config.server_url = "https://wb.example";
  run.request.config.token = "device-token";
  run.request.prompt = std::string("fix\0it", 6);
  run.request.provider = runtime_provider_in_force(run.request.config.runtime.provider);
  test::StderrCapture err;
  auto result = run_task_runtime(run.request);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().plain().starts_with("failed to spawn deepseek-tui exec in '")) << result.error().plain();
  EXPECT_TRUE(result.error().full().ends_with("holds a NUL character")) << result.error().full();
  EXPECT_NE(err.text().find(result.error().full()), std::string::npos) << err.text();
  EXPECT_EQ(test::read_file(run.args).find("exec"), std::string::npos);  // only its version was asked
}

TEST(WindowsRun, ALineTooLongForCmdExeFailsWithItsLength) {
  const std::string cmd = "C:\\windows\\system32\\cmd.exe";
  auto batch = platform::windows_command({cmd, "/d", "/s", "/c", "C:\\npm\\codex.cmd", std::string(8200, 'a')}, cmd);
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().full().ends_with(" characters long, more than the 8191 the command interpreter (cmd.exe) takes"))
      << batch.error().full();
  auto line = platform::windows_command({"C:\\x\\deepseek-tui.exe", std::string(32767, 'a')}, cmd);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().full(), "the command line is 32789 characters long, more than the 32766 Windows takes");
  EXPECT_TRUE(platform::windows_command({"C:\\x\\deepseek-tui.exe", std::string(32000, 'a')}, cmd));
  EXPECT_FALSE(platform::command_line_fits({"C:\\x\\deepseek-tui.exe", std::string(32767, 'a')}));
  EXPECT_TRUE(platform::command_line_fits({"C:\\x\\deepseek-tui.exe", std::string(32000, 'a')}));
}

}  // namespace
}  // namespace tc
