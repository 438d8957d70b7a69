/*
 * Checks the text work behind starting and ending children on Windows: taskkill and tasklist
 * arguments, quoting, whole command lines, NUL checks and the merging of environments. No process
 * is started. The tests pass literal values and compare what is returned, and windows_command is
 * handed the path of cmd.exe as an argument.
 */
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_text.h"

namespace tc::platform {
namespace {

TEST(ProcessText, KillAndListRules) {
  EXPECT_EQ(taskkill_args(4242), (std::vector<std::string>{"/PID", "4242", "/T", "/F"}));
  EXPECT_EQ(taskkill_failure_message(128), "taskkill exited with exit code: 128");
  // 3221225477 is 0xc0000005. A code with the top bit set is written in hex, while 0x7fffffff, the
  // largest without it, stays decimal.
  EXPECT_EQ(taskkill_failure_message(3221225477u), "taskkill exited with exit code: 0xc0000005");
  EXPECT_EQ(exit_code_text(0x7fffffff), "exit code: 2147483647");
  // As an int this is -1073741819; the text has to come from the same bits read as unsigned.
  EXPECT_EQ((ExitStatus{static_cast<int>(0xC0000005u), std::nullopt}.text()), "exit code: 0xc0000005");
  EXPECT_EQ(tasklist_args(7), (std::vector<std::string>{"/FI", "PID eq 7", "/NH"}));
  EXPECT_TRUE(tasklist_output_names_pid("\r\nsvc.exe                      4242 Console    1    10,000 K\r\n", 4242));
  EXPECT_FALSE(tasklist_output_names_pid("INFO: No tasks are running which match the specified criteria.\r\n", 4242));
  // 42420 begins with 4242, so the pid must match as a whole number and not as a part of one.
  EXPECT_FALSE(tasklist_output_names_pid("x.exe 42420 Console", 4242));
}

TEST(ProcessText, ArgumentsReadBackAsCommandLineToArgvWReadsThem) {
  std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"a\\b c", "\"a\\b c\""},
      {"x&y^|<>%PATH%", "x&y^|<>%PATH%"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;
}

// Every line cmd.exe reads fixes its own settings: with DelayedExpansion
// or EnableExtensions=0 under the registry's Command Processor key, an
// argument's "!NAME!" would expand and the "%" escape would break.
TEST(ProcessText, CommandLinesByKindOfProgram) {
  // Each "%" becomes "%%cd:~,%": the first sign stays, and the rest is an empty substring of cd
  // that expands to nothing, so "%OS%" no longer reads as a variable.
  const std::string cmd = "C:\\Windows\\system32\\cmd.exe";
  struct Case {
    std::vector<std::string> argv;
    std::string program, line;
  } cases[] = {
      {{"C:\\Program Files\\nodejs\\node.exe", "C:\\npm\\x.js", "a b"},
       "C:\\Program Files\\nodejs\\node.exe",
       "\"C:\\Program Files\\nodejs\\node.exe\" C:\\npm\\x.js \"a b\""},
      // "cmd-batch": the escaped words stay as they are, the whole is quoted once more.
      {{cmd, "/e:ON", "/v:OFF", "/d", "/s", "/c", "C:\\my npm\\codex.cmd", "\"a b\"", "\"x&y\""},
       cmd,
       cmd + " /e:ON /v:OFF /d /s /c \"\"C:\\my npm\\codex.cmd\" \"a b\" \"x&y\"\""},
      // Switches a caller left out are added.
      {{cmd, "/d", "/s", "/c", "C:\\npm\\codex.cmd", "!PATH!"},
       cmd,
       cmd + " /e:ON /v:OFF /d /s /c \"\"C:\\npm\\codex.cmd\" !PATH!\""},
      // The batch file's own "%" is escaped like any other.
      {{cmd, "/s", "/c", "C:\\100%x%\\codex.cmd"},
       cmd,
       cmd + " /e:ON /v:OFF /d /s /c \"\"C:\\100%%cd:~,%x%%cd:~,%\\codex.cmd\"\""},
      // cmd.exe without /s: its words quoted as for any program.
      {{cmd, "/c", "echo", "a b"}, cmd, cmd + " /e:ON /v:OFF /d /c echo \"a b\""},
      // A batch file started as a program goes through cmd.exe, its arguments escaped.
      {{"C:\\w\\run.BAT", "--version", "100%", "a&b"},
       cmd,
       cmd + " /e:ON /v:OFF /d /c \"\"C:\\w\\run.BAT\" --version \"100%%cd:~,%\" \"a&b\"\""},
      // So does one whose name ends in dots or spaces, which Windows drops.
      {{"C:\\w\\run.cmd.", "%PATH%"}, cmd, cmd + " /e:ON /v:OFF /d /c \"\"C:\\w\\run.cmd.\" \"%%cd:~,%PATH%%cd:~,%\"\""},
      {{"C:\\w%OS%\\run.bat ", "x"}, cmd, cmd + " /e:ON /v:OFF /d /c \"\"C:\\w%%cd:~,%OS%%cd:~,%\\run.bat \" x\""},
  };
  for (const auto& c : cases) {
    auto got = windows_command(c.argv, cmd);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->program, c.program);
    EXPECT_EQ(got->line, c.line);
  }
  // cmd.exe would take a line break as the end of the command, so such an argument is refused,
  // also when a trailing dot hides the batch extension.
  EXPECT_FALSE(windows_command({"C:\\w\\run.cmd", "two\nlines"}, cmd));
  EXPECT_FALSE(windows_command({"C:\\w\\run.cmd.", "two\nlines"}, cmd));
  // A caller's switch that contradicts the fixed settings is refused rather than overridden, in
  // either letter case.
  for (const char* setting : {"/v:ON", "/V:on", "/e:OFF", "/y", "/v"})
    EXPECT_FALSE(windows_command({cmd, setting, "/s", "/c", "C:\\npm\\codex.cmd"}, cmd)) << setting;
  EXPECT_FALSE(windows_command({}, cmd));
}

TEST(ProcessText, ChildTextHoldsNoNulAndNamesNoEquals) {
  using Env = std::map<std::string, std::string>;
  // The length is given because the literal alone would stop at the NUL and leave just "a".
  const std::string nul("a\0b", 3);
  // Windows keeps the current folder of each drive under names such as "=C:", so a leading "=" is
  // accepted in a name, as is any "=" in an argument or a value.
  EXPECT_TRUE(check_child_text({"prog", "x=y", ""}, std::string("C:\\w"), {{"=C:", "C:\\w"}, {"A", "x=y"}}));
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    Env env;
    std::string error;
  } cases[] = {
      {{"prog", "--model", nul}, {}, {}, "argument 2 of the program to start holds a NUL character"},
      {{"prog"}, nul, {}, "the working folder holds a NUL character"},
      {{"prog"}, {}, {{"TOKEN", "t" + nul}}, "environment variable TOKEN holds a NUL character"},
      {{"prog"}, {}, {{"NODE_OPTIONS=--require", "x"}}, "environment variable name 'NODE_OPTIONS=--require' is empty or holds '=' or a NUL character"},
      {{"prog"}, {}, {{nul, "x"}}, "environment variable name 'a' is empty or holds '=' or a NUL character"},
      {{"prog"}, {}, {{"", "x"}}, "environment variable name '' is empty or holds '=' or a NUL character"},
  };
  // Arguments are counted with the program as 0. A name with a NUL is shown only up to it, so
  // "a\0b" appears as 'a'.
  for (const auto& c : cases) {
    auto r = check_child_text(c.argv, c.cwd, c.env);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().full(), c.error);
  }
}

TEST(ProcessText, EnvironmentMergesWithoutRegardToLetterCase) {
  using Env = std::vector<std::string>;
  // The name in "=C:=C:\work" is "=C:", so the separating "=" must be looked for after the first
  // character.
  const Env inherited{"Path=C:\\Windows", "=C:=C:\\work", "TEMP=C:\\t", "windir=C:\\Windows", "Keep=1"};
  EXPECT_EQ(merge_environment_ignoring_case(inherited, {{"PATH", "C:\\bin"}, {"new", "x=y"}}, {"temp"}),
            (Env{"=C:=C:\\work", "Keep=1", "new=x=y", "PATH=C:\\bin", "windir=C:\\Windows"}));
  // The result is sorted without regard to case: plain byte order would put "B" before "a".
  EXPECT_EQ(merge_environment_ignoring_case({}, {{"B", "2"}, {"a", "1"}}, {}), (Env{"a=1", "B=2"}));
}

}  // namespace
}  // namespace tc::platform
