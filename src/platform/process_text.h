// The text rules of starting and ending processes on Windows, as pure
// functions so they are tested on every system: the command line, the
// environment block, and the arguments and output of taskkill and tasklist.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tc::platform {

// "/PID" {pid} "/T" "/F"
std::vector<std::string> taskkill_args(std::uint32_t pid);
// "taskkill exited with " and exit_code_text.
std::string taskkill_failure_message(std::uint32_t code);
// "/FI" "PID eq {pid}" "/NH"
std::vector<std::string> tasklist_args(std::uint32_t pid);
// Whether one white-space separated word of the output equals the pid.
bool tasklist_output_names_pid(std::string_view output, std::uint32_t pid);

// The argument as it must stand on cmd.exe's command line to reach a batch
// file as literal text. Quoted when it holds anything but letters, digits and
// a few safe symbols; '"' doubled, '\' doubled only before a '"', and '%'
// broken up so that no %NAME% is expanded. A line break or NUL cannot be
// passed on and fails.
[[nodiscard]] Result<std::string> cmd_batch_argument(std::string_view arg);

// Whether Windows runs `path` through cmd.exe when it is started as a
// program: its name ends in ".cmd" or ".bat" (ASCII case ignored) once the
// dots and spaces that the system strips from a name's end are gone ("x.cmd.").
bool is_batch_file_name(std::string_view path);

// What a child is given must reach it whole: a NUL would cut an argument or
// a value short (and on Windows split the environment block into more
// variables), and "=" in a name would make the name end early. Fails for an
// argument, working folder or variable value holding a NUL, and for an empty
// variable name or one holding a NUL or "=" beyond its first character
// (Windows names the current folder of a drive "=C:").
[[nodiscard]] Result<void> check_child_text(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                                            const std::map<std::string, std::string>& env_set);

// The word as CommandLineToArgvW (and the C runtime) reads it back: as it is
// when it holds no blank or quote, else quoted, with the backslashes before
// a quote (or before the closing quote) doubled.
std::string quote_windows_argument(std::string_view arg);

// A command line holds at most 32,767 UTF-16 units with its closing NUL; a
// line that cmd.exe reads, 8,191 characters. A longer one fails here with its
// length, rather than later with the system's "The filename or extension is
// too long." or a command cut short by cmd.exe.
inline constexpr std::size_t kMaxCommandLineUnits = 32767;
inline constexpr std::size_t kMaxCmdLineUnits = 8191;

struct WindowsCommand {
  std::string program;  // what CreateProcessW runs
  std::string line;     // its command line
};
// The command line of `argv`, whose argv[0] is the program's path:
// - cmd.exe (or cmd) with "/s" among the switches before "/c": the word after
//   "/c" is a batch file and the rest arguments escaped for cmd.exe; they go
//   on the line as they are, the batch file quoted with its "%" escaped, the
//   whole quoted again;
// - a batch file (is_batch_file_name) runs as `cmd_exe` "/d" "/c" with the
//   quoted batch file ("%" escaped) and its arguments through
//   cmd_batch_argument (which may fail), the whole quoted again;
// - anything else: every word through quote_windows_argument.
// Every line cmd.exe reads starts "/e:ON /v:OFF": the registry's Command
// Processor settings (DelayedExpansion, EnableExtensions) would otherwise
// expand "!NAME!" in an argument or undo the "%" escape. A cmd.exe argv that
// asks for other settings fails. A line longer than its limit above fails.
[[nodiscard]] Result<WindowsCommand> windows_command(const std::vector<std::string>& argv, std::string_view cmd_exe);

// The child's environment as "NAME=value" entries: `inherited` without the
// names in `remove` and `set`, then `set`; names compare without regard to
// ASCII letter case, and the result is sorted that way, as Windows keeps
// its environment blocks. Entries whose name starts with "=" (the current
// folder of each drive) are names like any other.
std::vector<std::string> merge_environment_ignoring_case(const std::vector<std::string>& inherited,
                                                         const std::map<std::string, std::string>& set,
                                                         const std::vector<std::string>& remove);

}  // namespace tc::platform
