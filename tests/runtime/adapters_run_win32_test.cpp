// Runtime runs on Windows itself with scripted runtimes (the Linux runs use
// Python stand-ins): what reaches the program, and the limits of a Windows
// command line, 32,767 characters, and 8,191 when cmd.exe reads it.
#include <gtest/gtest.h>

#include "adapters_run_fixture.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/process_text.h"
#include "support/capture_stderr.h"
#include "support/scripted_runtime.h"

namespace tc {
using namespace tc::adapters;
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Adds to the shared fixture two files in which the scripted runtime records its arguments and its
// standard input. The tests compare these recordings with the request. Each case builds a new
// ScriptedRun, so recordings do not mix.
struct ScriptedRun : test::AdapterRun {
  fs::path args = rec / "args.txt";
  fs::path input = rec / "stdin.txt";

  // The runtime as a program of its own, or behind a plain batch file.
  fs::path install(const std::string& name, bool batch, const test::RuntimeScript& body) {
    // The recording steps go before the test's own body, so both files are written before the
    // runtime prints its answer.
    const auto script = test::RuntimeScript().args_to(args).stdin_to(input).then(body);
    if (!batch) return test::write_runtime(sandbox.bin / name, script);
    fs::path program = test::write_runtime(sandbox.dir / "impl" / (name + "-impl"), script);
    // The shim names the program without its extension and leaves it to cmd.exe to find the file.
    program.replace_extension();
    const fs::path shim = sandbox.bin / (name + ".cmd");
    // The leading @ keeps cmd.exe from echoing the line into the output the adapter parses, the
    // quotes allow blanks in the path, and %* hands on the arguments.
    test::write_file(shim, "@\"" + path_text(program) + "\" %*\r\n");
    return shim;
  }
  // Setting a model matters to the checks below: --model is the argument that follows -p when the
  // prompt is not on the command line.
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
    bool on_stdin;
  } cases[] = {
      {false, 30000, false},  // fits the 32,767 of a command line
      {false, 40000, true},
      {true, 7000, false},  // fits the 8,191 of cmd.exe
      {true, 9000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.batch ? " through cmd.exe" : ""));
    ScriptedRun run;
    run.use_claude(run.install("claude", c.batch, test::RuntimeScript().out(R"({"type":"result","result":"ok"})")));
    // One line: a line break cannot reach a batch file as an argument.
    run.request.prompt = std::string(c.size - 4, 'p') + " a&b";
    test::StderrCapture err;
    auto result = run_claude_code(run.request);
    ASSERT_TRUE(result) << result.error().full() << "\n" << err.text();
    Strings args = test::read_lines(run.args);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "-p");
    if (c.on_stdin) {
      // The prompt travels one way only: on standard input it is missing from the arguments, and
      // as an argument it leaves standard input empty.
      EXPECT_EQ(test::read_file(run.input), run.request.prompt);
      EXPECT_EQ(args[1], "--model");
    } else {
      EXPECT_EQ(test::read_file(run.input), "");
      EXPECT_EQ(args[1], run.request.prompt);
    }
  }
}

TEST(WindowsRun, DeepseekGetsItsPromptAsOneArgumentOrALengthError) {
  ScriptedRun run;
  run.request.config.runtime.provider = "deepseek-tui";
  run.request.config.runtime.command =
      path_text(run.install("deepseek-tui", false, test::RuntimeScript().out(R"({"type":"content","content":"ok"})")));
  run.request.config.server_url = "https://wb.example";
  run.request.config.token = "device-token";
  // Quotes, a caret, a backslash before a blank, UTF-8 bytes and a line break are what
  // command-line quoting can spoil. The line break is also why this runtime is installed as a
  // program and not behind a batch file.
  run.request.prompt = "fix \"it\" & more ^ \\\\server\\share\\ \xe4\xb8\xad\xe6\x96\x87\nplease";
  test::StderrCapture err;
  auto result = run_task_runtime(run.request);
  ASSERT_TRUE(result) << result.error().full() << "\n" << err.text();
  const std::string args = test::read_file(run.args);
  EXPECT_TRUE(args.starts_with("exec\n")) << args;
  // The recording has one argument per line, so finding the whole prompt between two line breaks
  // shows it was not split or altered.
  EXPECT_NE(args.find("\n" + run.request.prompt + "\n"), std::string::npos) << args;

  // This runtime has no way around the command line, so where Claude would switch to standard
  // input, the run fails and gives the length in bytes.
  run.request.prompt = std::string(40000, 'p');
  auto too_long = run_task_runtime(run.request);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().full(),
            "the prompt is 40000 bytes, too long for DeepSeek-TUI, which takes it as one command-line argument of at "
            "most 32766 bytes");
}

TEST(WindowsRun, ALineTooLongForCmdExeFailsWithItsLength) {
  const std::string cmd = "C:\\windows\\system32\\cmd.exe";
  // The last argument alone is over 8191 characters, so the line fails however the rest is quoted.
  auto batch = platform::windows_command({cmd, "/d", "/s", "/c", "C:\\npm\\codex.cmd", std::string(8200, 'a')}, cmd);
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().full().ends_with(" characters long, more than the 8191 the command interpreter (cmd.exe) takes"))
      << batch.error().full();
  auto line = platform::windows_command({"C:\\x\\deepseek-tui.exe", std::string(32767, 'a')}, cmd);
  ASSERT_FALSE(line);
  // The program path is 21 characters, plus one blank and 32767 a's: 32789. The limit is 32766
  // because the 32,767 include the closing null.
  EXPECT_EQ(line.error().full(), "the command line is 32789 characters long, more than the 32766 Windows takes");
  EXPECT_TRUE(platform::windows_command({"C:\\x\\deepseek-tui.exe", std::string(32000, 'a')}, cmd));
  // command_line_fits gives the same verdict as a plain yes or no, so a caller can choose another
  // route before building the line.
  EXPECT_FALSE(platform::command_line_fits({"C:\\x\\deepseek-tui.exe", std::string(32767, 'a')}));
  EXPECT_TRUE(platform::command_line_fits({"C:\\x\\deepseek-tui.exe", std::string(32000, 'a')}));
}

}  // namespace
}  // namespace tc
