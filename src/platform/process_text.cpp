/*
 * Turns argument lists, environments and exit codes into the text Windows and its tools expect,
 * working on strings alone and starting nothing. A command line goes from windows_command to
 * build_windows_command, which picks one of three forms: cmd.exe itself, a batch file run through
 * cmd.exe, or an ordinary program. Each form has its own quoting, because different parsers read
 * the result. windows_command then measures the finished line, since quoting makes it longer.
 * check_child_text is not part of that path, so the code that starts a child has to call it first.
 */
#include "platform/process_text.h"

#include <algorithm>
#include <cstdio>

#include "common/unicode.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace tc::platform {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Quotes are the default: only ASCII letters, digits, the listed signs and characters from U+00A0
// up (except U+FFFD) go bare, so a space, "&", "%" or a quote forces them. An empty argument needs
// them too, or it would vanish from the line.
bool cmd_needs_quotes(std::string_view arg) {
  if (arg.empty() || arg.back() == '\\') return true;
  constexpr std::string_view kUnquoted = "#$*+-./:?@\\_";
  for (std::size_t i = 0; i < arg.size();) {
    // decode_utf8_at moves i past the character, so the loop has no step of its own.
    char32_t c = decode_utf8_at(arg, i);
    if (c < 0x80) {
      char a = static_cast<char>(c);
      if (!is_ascii_alnum(a) && kUnquoted.find(a) == std::string_view::npos) return true;
    } else if (c <= 0x9F || c == 0xFFFD) {
      return true;
    }
  }
  return false;
}

// The UTF-16 units the text takes, as CreateProcessW counts its line.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  // Characters from U+10000 up take a surrogate pair, hence two units.
  for (std::size_t i = 0; i < text.size();) units += decode_utf8_at(text, i) >= 0x10000 ? 2 : 1;
  return units;
}

std::string_view file_name(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view env_name(std::string_view entry) {
  // "=C:=C:\x": the name of a drive's folder starts with "=".
  auto eq = entry.find('=', entry.empty() ? 0 : 1);
  // For "=C:=C:\x" the search from index 1 finds the second "=" and gives "=C:". An entry without
  // "=" is returned whole.
  return entry.substr(0, eq);
}

bool ascii_iless(std::string_view a, std::string_view b) {
  // Folding to upper case, not lower, decides where "_" sorts: "AB" comes before "A_", because "B"
  // is 0x42 and "_" is 0x5F.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return upper(x) < upper(y); });
}

bool ascii_iequal(std::string_view a, std::string_view b) { return !ascii_iless(a, b) && !ascii_iless(b, a); }

}  // namespace

std::string exit_code_text(std::uint32_t code) {
  // Codes with the top bit set are usually NTSTATUS values, known by their hex form: 0xC0000005
  // gives "exit code: 0xc0000005", while 1 gives "exit code: 1".
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

// /T ends the process together with its descendants, and /F ends them by force.
std::vector<std::string> taskkill_args(std::uint32_t pid) { return {"/PID", std::to_string(pid), "/T", "/F"}; }

std::string taskkill_failure_message(std::uint32_t code) { return "taskkill exited with " + exit_code_text(code); }

std::vector<std::string> tasklist_args(std::uint32_t pid) { return {"/FI", "PID eq " + std::to_string(pid), "/NH"}; }

bool tasklist_output_names_pid(std::string_view output, std::uint32_t pid) {
  const std::string want = std::to_string(pid);
  const std::string text = to_valid_utf8(output);
  // Whole words are compared, so pid 12 is not found in "1234". The output need not be UTF-8, so
  // it is made valid before it is split.
  for (const auto& word : split_unicode_whitespace(text))
    if (word == want) return true;
  return false;
}

Result<std::string> cmd_batch_argument(std::string_view arg) {
  // The explicit length 3 keeps the NUL in the set; as a plain C string the literal would end
  // before it.
  if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("argument holds a line break or NUL, which cmd.exe cannot pass on to a batch file");
  // An inner quote or "%" makes this true, so the escapes written below stand inside quotes. For
  // example, 50% becomes "50%%cd:~,%" with its quotes.
  const bool quote = cmd_needs_quotes(arg);
  std::string out;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        out.append(backslashes, '\\');  // 2n backslashes before an inner quote
        out += '"';                     // a doubled quote stands for one
      } else if (c == '%') {
        out += "%%cd:~,";  // an empty substring of %cd%: no %NAME% can form
      }
      // Only backslashes directly before a quote are doubled, so another character ends the run.
      backslashes = 0;
    }
    out += c;
  }
  if (quote) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

bool is_batch_file_name(std::string_view path) {
  // Windows ignores dots and spaces at the end of a file name, so "run.bat. " still counts as a
  // batch file.
  std::string_view name = file_name(path);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return ascii_lower_ends_with(name, ".cmd") || ascii_lower_ends_with(name, ".bat");
}

// The system takes these texts as NUL-terminated strings, so a NUL inside one would silently cut
// it short. The first offending text is reported.
Result<void> check_child_text(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                              const std::map<std::string, std::string>& env_set) {
  constexpr char kNul = '\0';
  for (std::size_t i = 0; i < argv.size(); ++i)
    if (argv[i].find(kNul) != std::string::npos)
      return fail("argument " + std::to_string(i) + " of the program to start holds a NUL character");
  if (cwd && cwd->find(kNul) != std::string::npos) return fail("the working folder holds a NUL character");
  for (const auto& [name, value] : env_set) {
    // The search for "=" starts at index 1, so drive entries such as "=C:" pass while "A=B" is
    // refused.
    if (name.empty() || name.find(kNul) != std::string::npos || name.find('=', 1) != std::string::npos)
      return fail("environment variable name '" + to_valid_utf8(name.substr(0, name.find(kNul))) +
                  "' is empty or holds '=' or a NUL character");
    if (value.find(kNul) != std::string::npos)
      return fail("environment variable " + to_valid_utf8(name) + " holds a NUL character");
  }
  return {};
}

// Follows the rules by which the Microsoft C runtime splits a line: backslashes are literal unless
// a quote follows them. An argument without blanks or quotes goes unchanged, even when it ends in
// a backslash, since no closing quote follows.
std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // With n backslashes before a quote, 2n+1 are written: n pairs that stay literal and one that
    // escapes the quote. One backslash and a quote thus become three backslashes and a quote.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

namespace {

// cmd.exe expands %NAME% in the batch file's own path as in any word of
// its line; an empty substring of %cd% after each "%" keeps it literal.
std::string cmd_escape_percent(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += "%%cd:~,";
    out += c;
  }
  return out;
}

// The switches every cmd.exe line starts with: command extensions on (the
// "%" escape needs them), delayed expansion off (no "!NAME!"), and no
// AutoRun command from the registry.
constexpr std::string_view kCmdSwitches = " /e:ON /v:OFF /d";

// Sets through_cmd only to true, so the caller must start it at false. It stays false for an
// ordinary program, which has the larger length limit.
Result<WindowsCommand> build_windows_command(const std::vector<std::string>& argv, std::string_view cmd_exe,
                                             bool& through_cmd) {
  if (argv.empty()) return fail("no program to start");
  const std::string_view name = file_name(argv[0]);
  if (ascii_lower_equals(name, "cmd.exe") || ascii_lower_equals(name, "cmd")) {
    through_cmd = true;
    WindowsCommand out{argv[0], quote_windows_argument(argv[0]) + std::string(kCmdSwitches)};
    bool verbatim = false;
    std::size_t c = 1;
    for (; c < argv.size(); ++c) {
      const std::string& s = argv[c];
      // Stops at /c without consuming it: c stays on its index, and what follows belongs to the
      // command, not to cmd.exe's switches.
      if (ascii_lower_equals(s, "/c")) break;
      // Noted but not skipped, so /s itself still reaches the line below.
      if (ascii_lower_equals(s, "/s")) verbatim = true;
      if (ascii_lower_equals(s, "/e:on") || ascii_lower_equals(s, "/v:off") || ascii_lower_equals(s, "/d") ||
          ascii_lower_equals(s, "/x"))
        continue;  // already on the line
      const std::string lower = ascii_lower(s);
      if (lower.starts_with("/e") || lower.starts_with("/v") || lower == "/y")
        return fail("cmd.exe runs only with command extensions on and delayed expansion off, not with " + s);
      out.line += ' ' + quote_windows_argument(s);
    }
    // With /s, cmd.exe strips just the outer pair of quotes. The command gets quotes of its own
    // and later arguments are joined as they stand, so their quoting is up to the caller: cmd /s
    // /c a.bat "x" ends in /c ""a.bat" "x"" if the last argument already held its quotes.
    if (verbatim && c + 1 < argv.size()) {
      out.line += " /c \"\"" + cmd_escape_percent(argv[c + 1]) + '"';
      for (std::size_t i = c + 2; i < argv.size(); ++i) out.line += ' ' + argv[i];
      out.line += '"';
    } else {
      // Starts at /c itself; without a /c, c equals the size and nothing is added.
      for (std::size_t i = c; i < argv.size(); ++i) out.line += ' ' + quote_windows_argument(argv[i]);
    }
    return out;
  }
  if (is_batch_file_name(argv[0])) {
    // Without /s, cmd.exe drops the first and the last quote of a line that
    // holds more than two.
    through_cmd = true;
    WindowsCommand out{std::string(cmd_exe), quote_windows_argument(cmd_exe) + std::string(kCmdSwitches) + " /c \"\"" +
                                                 cmd_escape_percent(argv[0]) + '"'};
    for (std::size_t i = 1; i < argv.size(); ++i) {
      TC_ASSIGN(std::string escaped, cmd_batch_argument(argv[i]));
      out.line += ' ' + escaped;
    }
    // Closes the outer quote opened after /c. For b.bat with the argument "a b" the line ends in
    // /c ""b.bat" "a b"", and dropping the outer pair leaves both words quoted.
    out.line += '"';
    return out;
  }
  WindowsCommand out{argv[0], quote_windows_argument(argv[0])};
  for (std::size_t i = 1; i < argv.size(); ++i) out.line += ' ' + quote_windows_argument(argv[i]);
  return out;
}

}  // namespace

Result<WindowsCommand> windows_command(const std::vector<std::string>& argv, std::string_view cmd_exe) {
  bool through_cmd = false;
  TC_ASSIGN(WindowsCommand command, build_windows_command(argv, cmd_exe, through_cmd));
  const std::size_t units = utf16_length(command.line);
  // This limit may be reached exactly, while the general one below may not, because it also counts
  // the terminating NUL. A line for cmd.exe has to pass both.
  if (through_cmd && units > kMaxCmdLineUnits)
    return fail("the command line is " + std::to_string(units) + " characters long, more than the " +
                std::to_string(kMaxCmdLineUnits) + " the command interpreter (cmd.exe) takes");
  if (units >= kMaxCommandLineUnits)
    return fail("the command line is " + std::to_string(units) + " characters long, more than the " +
                std::to_string(kMaxCommandLineUnits - 1) + " Windows takes");
  return command;
}

std::vector<std::string> merge_environment_ignoring_case(const std::vector<std::string>& inherited,
                                                         const std::map<std::string, std::string>& set,
                                                         const std::vector<std::string>& remove) {
  // Names in set are dropped from the inherited entries as well, so a new "PATH" replaces an
  // inherited "Path" instead of standing beside it. A name in both set and remove ends up set.
  auto dropped = [&](std::string_view name) {
    for (const auto& r : remove)
      if (ascii_iequal(r, name)) return true;
    for (const auto& [k, v] : set)
      if (ascii_iequal(k, name)) return true;
    return false;
  };
  std::vector<std::string> env;
  for (const auto& entry : inherited)
    if (!dropped(env_name(entry))) env.push_back(entry);
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  // Windows expects the environment block sorted by name without regard to case. Only names are
  // compared, so values do not affect the order.
  std::stable_sort(env.begin(), env.end(),
                   [](const std::string& a, const std::string& b) { return ascii_iless(env_name(a), env_name(b)); });
  return env;
}

}  // namespace tc::platform
