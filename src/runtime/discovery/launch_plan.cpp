/*
 * Turns a command into the program and leading arguments that start it. Anything but a batch shim
 * is passed through as given. A shim's text is read, its folder references and variables are
 * expanded, and the result is split into words that look like scripts or programs. The first
 * usable script runs through Node.js, else the first usable program runs directly, else cmd.exe
 * runs the shim itself. Each failure along the way falls to the next choice, so a plan always
 * comes back.
 */
#include "runtime/discovery/launch_plan.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "runtime/discovery/env_text.h"
#include "runtime/discovery/search_path.h"
#include "runtime/discovery/system.h"

namespace tc::discovery {
namespace fs = std::filesystem;

namespace {

// On Linux only '/' matches, so a backslash there is part of a name.
bool is_path_separator(char c) {
  return c == fs::path::preferred_separator || c == '/';
}

// Returns a view into `path`, empty when the path ends in a separator.
std::string_view last_component(std::string_view path) {
  std::size_t i = path.size();
  while (i > 0 && !is_path_separator(path[i - 1])) --i;
  return path.substr(i);
}

// The shim's text, when it can be read and is valid UTF-8.
std::optional<std::string> read_shim(const fs::path& path) {
  // Binary mode keeps the bytes as they are; line ends need no translation, as the tokenizer
  // treats them as spaces.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The folder holding the shim: empty for a bare name, none for a root alone.
std::optional<fs::path> shim_folder(const fs::path& command) {
  if (!command.has_filename()) return std::nullopt;
  return command.parent_path();
}

// No result means the shim could not be read, while an empty list means it names nothing
// launchable; both lead the caller on to cmd.exe.
std::optional<std::vector<std::string>> shim_words(std::string_view command) {
  const fs::path path = path_from_utf8(command);
  auto text = read_shim(path);
  if (!text) return std::nullopt;
  auto folder = shim_folder(path);
  if (!folder) return std::nullopt;
  std::string expanded = expand_batch_shim(*text, path_utf8(*folder), fs::path::preferred_separator);
  return tokenize_shim_command(expanded);
}

bool is_existing_file(const fs::path& p) {
  // The error code makes a file that cannot be examined count as absent instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first word with one of `exts` that names an existing file by an
// absolute path: a relative word would name a file below the connector's
// current folder, which is nobody's choice.
std::optional<fs::path> first_with_extension(const std::vector<std::string>& words,
                                             std::initializer_list<std::string_view> exts, bool skip_interpreters) {
  // The order of the words decides, not that of `exts`: with b.mjs before a.js in the shim, b.mjs
  // wins if it exists.
  for (const auto& word : words) {
    if (skip_interpreters && is_command_interpreter(word)) continue;
    std::string ext = ascii_lower(path_extension(word));
    const fs::path path = path_from_utf8(word);
    for (auto e : exts)
      if (ext == e && path.is_absolute() && is_existing_file(path)) return path;
  }
  return std::nullopt;
}

// The last component without the dots and spaces Windows drops from a name's end.
std::string_view as_windows_reads_it(std::string_view path) {
  std::string_view name = last_component(path);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

// Goes on after each match in the original text, so inserted text is not searched again and a
// replacement holding the pattern cannot loop. `pattern` must not be empty.
std::string replace_all(std::string text, std::string_view pattern, std::string_view with) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t at = text.find(pattern, i);
    if (at == std::string::npos) break;
    out.append(text, i, at - i);
    out.append(with);
    i = at + pattern.size();
  }
  out.append(text, i, std::string::npos);
  return out;
}

}  // namespace

std::string path_extension(std::string_view path) {
  std::string_view name = last_component(path);
  std::size_t dot = name.rfind('.');
  // ".npmrc" has no extension, "a.tar.gz" has "gz", and "x." has an empty one.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  return std::string(ext);
}

bool is_batch_shim(std::string_view command) {
  // For "x.cmd. " the trailing space and dot go first, leaving "cmd"; without that the name would
  // be taken for an ordinary program.
  std::string ext = ascii_lower(path_extension(as_windows_reads_it(command)));
  return ext == "cmd" || ext == "bat";
}

bool is_command_interpreter(std::string_view word) {
  static constexpr std::string_view kInterpreters[] = {
      "cmd.exe",     "command.com", "powershell.exe", "powershell_ise.exe", "pwsh.exe",   "wscript.exe",
      "cscript.exe", "mshta.exe",   "bash.exe",       "sh.exe",             "wsl.exe",    "node.exe",
      "deno.exe",    "bun.exe",     "python.exe",     "pythonw.exe",        "py.exe",     "pyw.exe",
      "perl.exe",    "ruby.exe",    "rundll32.exe",   "regsvr32.exe",       "conhost.exe", "forfiles.exe",
  };
  // Split at both separators on every system: a Windows path is read as one here too.
  const std::size_t cut = word.find_last_of("\\/");
  // The folder is cut off before the end is trimmed, so "C:\Windows\CMD.EXE." compares as
  // "cmd.exe".
  const std::string name = ascii_lower(as_windows_reads_it(cut == std::string_view::npos ? word : word.substr(cut + 1)));
  for (std::string_view interpreter : kInterpreters)
    if (name == interpreter) return true;
  return false;
}

std::string expand_batch_shim(std::string_view text, std::string_view folder, char separator) {
  std::string plain = to_valid_utf8(folder);
  std::string with_sep = plain;
  // A root such as "C:\" already ends in a separator and must not get a second one.
  if (!(plain.ends_with('/') || plain.ends_with('\\'))) with_sep.push_back(separator);
  std::string out(text);
  const std::pair<std::string_view, const std::string*> patterns[] = {
      {"%~dp0\\", &with_sep}, {"%~dp0/", &with_sep}, {"%dp0%\\", &with_sep}, {"%dp0%/", &with_sep},
      {"%DP0%\\", &with_sep}, {"%DP0%/", &with_sep}, {"%~dp0", &with_sep},   {"%dp0%", &plain},
      {"%DP0%", &plain},      {"%basedir%", &plain}, {"%BASEDIR%", &plain},
  };
  // Patterns apply in table order, the forms with a separator before the bare ones. With folder
  // C:\npm, "%~dp0\x.js" becomes C:\npm\x.js; replacing bare %~dp0 first would double the
  // backslash. Variables are expanded last, since %dp0% would otherwise be looked up as one.
  for (const auto& [pattern, with] : patterns) out = replace_all(std::move(out), pattern, *with);
  return to_valid_utf8(expand_env_vars(out));
}

// Splits at spaces outside quotes. Quotes toggle the state and are dropped, so "C:\Program
// Files\x.js" in quotes stays one word. An unclosed quote joins everything up to the end of the
// text.
std::vector<std::string> tokenize_shim_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Moves `i` past the character, so the bytes from `start` to `i` are the whole character when
    // it is appended below.
    char32_t c = decode_utf8_at(text, i);
    if (c == '"') {
      quoted = !quoted;
    } else if (is_unicode_space(c) && !quoted) {
      keep_launchable_token(word, words);
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  // The last word has no space after it to end it.
  keep_launchable_token(word, words);
  return words;
}

// Strips shell punctuation from both ends, then keeps the word only if it ends in a launchable
// extension: "(x.js);" is kept as "x.js" and "echo" is dropped.
void keep_launchable_token(std::string& word, std::vector<std::string>& words) {
  std::string_view w = trim_unicode(word);
  constexpr std::string_view strip = "\"&'();|";
  while (!w.empty() && strip.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && strip.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  if (!w.empty()) {
    std::string lower = ascii_lower(w);
    for (std::string_view ext : {".js", ".cjs", ".mjs", ".exe", ".com"}) {
      if (lower.ends_with(ext)) {
        words.emplace_back(w);
        break;
      }
    }
  }
  // Must come last, as `w` is a view into `word`. The caller relies on it to start the next word
  // empty.
  word.clear();
}

std::optional<fs::path> first_node_script(const std::vector<std::string>& words) {
  return first_with_extension(words, {"js", "cjs", "mjs"}, false);
}

// In a shim that names node.exe and then tool.exe, node.exe is passed over and tool.exe is taken.
std::optional<fs::path> first_direct_exe(const std::vector<std::string>& words) {
  return first_with_extension(words, {"exe", "com"}, true);
}

LaunchPlan resolve_command_launch(std::string_view command) {
  std::string cmd(command);
  if (is_batch_shim(cmd)) {
    // A shim named without its folder is not read from the current folder.
    const bool readable = path_from_utf8(cmd).is_absolute();
    // A shim that is relative or unreadable gives no words and goes straight to the cmd.exe plan.
    if (auto words = readable ? shim_words(cmd) : std::nullopt) {
      if (auto script = first_node_script(*words)) {
        std::optional<fs::path> node;
        fs::path folder = path_from_utf8(cmd).parent_path();
        // A Node.js in the shim's own folder is preferred to one on the path.
        if (fs::path beside = folder / path_from_utf8(sys::node_beside_shim()); is_program(beside)) node = beside;
        for (const char* name : sys::node_names()) {
          if (node) break;
          node = find_on_path(name);
        }
        // Without Node.js the script is no use, so control goes on to look for a direct program.
        if (node)
          return {*node, {path_text(*script)}, "batch_shim=" + cmd + " parsed_node_script=true",
                  "node-script"};
      }
    }
    // The shim is read again for this step, as it may have changed.
    if (auto words = readable ? shim_words(cmd) : std::nullopt) {
      if (auto exe = first_direct_exe(*words))
        return {*exe, {}, "batch_shim=" + cmd + " parsed_direct_exe=true", "cmd-direct-exe"};
    }
    // Command extensions on and delayed expansion off whatever the registry
    // says, so the escaping of the caller's arguments holds.
    return {fs::path("cmd.exe"), {"/e:ON", "/v:OFF", "/d", "/s", "/c", cmd},
            "batch_shim=true parsed_node_script=false shim=" + cmd, "cmd-batch"};
  }
  // Nothing is checked here: a missing program shows only when the plan is started.
  return {path_from_utf8(cmd), {}, "batch_shim=false", "direct"};
}

Json launch_plan_json(const LaunchPlan& plan) {
  Json prefix = Json::array();
  for (const auto& a : plan.prefix_args) prefix.push_back(a);
  return Json{{"executable", path_text(plan.executable)},
              {"prefix_args", prefix},
              {"shim_parse", plan.shim_parse},
              {"strategy", plan.strategy}};
}

}  // namespace tc::discovery
