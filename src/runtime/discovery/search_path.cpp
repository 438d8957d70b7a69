/*
 * Turns PATH text, `reg` output and `where` output into lists of folders and paths, then looks
 * programs up in them. The splitters and parsers work on the text they are given, with
 * expand_env_vars also reading the environment, and the system layer chooses which of them apply.
 * The lookups at the end call back into that layer for entries, name variants and duplicate
 * removal, and test candidates with is_program. Order carries meaning: an earlier folder wins over
 * a later one.
 */
#include "runtime/discovery/search_path.h"

#include <algorithm>
#include <set>

#include "common/text.h"
#include "common/utf8.h"
#include "runtime/discovery/env_text.h"
#include "runtime/discovery/system.h"

namespace tc::discovery {
namespace fs = std::filesystem;

std::vector<std::string> split_windows_path_list(std::string_view text) {
  // Starting with one empty entry keeps back() valid before the first character. The text
  // `"C:\a;b";;D:\c` gives `C:\a;b`, an empty entry and `D:\c`; a quote that is never closed makes
  // the rest a single entry.
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back().push_back(c);
    }
  }
  return entries;
}

std::vector<std::string> split_path_list(std::string_view text) {
  std::vector<std::string> entries(1);
  for (char c : text) {
    if (c == ':')
      entries.emplace_back();
    else
      entries.back().push_back(c);
  }
  return entries;
}

std::vector<std::string> absolute_entries(std::vector<std::string> entries) {
  // Absolute is judged by the rules of the system: on Windows `\tools` has no drive and `C:tools`
  // no root folder, so both are dropped.
  std::erase_if(entries, [](const std::string& e) { return !path_from_utf8(e).is_absolute(); });
  return entries;
}

std::string expand_env_vars(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string name(text.substr(open + 1, close - open - 1));
    std::optional<std::string> value;
    // The empty name of `%%` never reaches the environment lookup.
    if (!name.empty()) value = env_text(name.c_str());
    if (value)
      out.append(*value);
    else
      out.append(text.substr(open, close - open + 1));
    // Signs pair up from the left, whether or not the name was known. In `%NO%X%` with NO unset,
    // `%NO%` is copied, the scan resumes at X, and the third sign is then a lone one, so X is
    // never looked up.
    i = close + 1;
  }
  return out;
}

namespace {

// Splits at runs of Unicode white space, keeping where each word ends.
struct Word {
  std::string_view text;
  std::size_t end;
};

// Stops after max_words, leaving the remaining text unsplit; the last word's `end` tells the
// caller where that text begins.
std::vector<Word> split_words(std::string_view s, std::size_t max_words) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (words.size() < max_words) {
    while (i < s.size()) {
      // Decoding moves j past one whole character, and i follows only if that character belongs to
      // the run being skipped.
      std::size_t j = i;
      if (!is_unicode_space(decode_utf8_at(s, j))) break;
      i = j;
    }
    if (i >= s.size()) break;
    std::size_t start = i;
    while (i < s.size()) {
      std::size_t j = i;
      if (is_unicode_space(decode_utf8_at(s, j))) break;
      i = j;
    }
    words.push_back({s.substr(start, i - start), i});
  }
  return words;
}

}  // namespace

std::optional<std::string> parse_reg_path_line(std::string_view line) {
  std::string_view trimmed = trim_unicode(line);
  // From `Path    REG_EXPAND_SZ    %A%;C:\My Tools` only the first two words are taken; the value
  // is everything after them, so the space inside `My Tools` survives.
  auto words = split_words(trimmed, 2);
  if (words.size() < 2) return std::nullopt;
  if (words[0].text.size() != 4 || ascii_lower(words[0].text) != "path") return std::nullopt;
  if (!ascii_upper(words[1].text).starts_with("REG_")) return std::nullopt;
  // `end` counts from the start of `trimmed`, so it must not be applied to `line`.
  std::string_view value = trim_unicode(trimmed.substr(words[1].end));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

namespace {

std::string folder_key(std::string_view folder) {
  std::string key = ascii_lower(folder);
  // Slashes are unified first so that the next step cuts a trailing `/` too: `C:/Tools/` and
  // `c:\tools` share the key `c:\tools`. The size test keeps a lone separator from becoming empty.
  std::replace(key.begin(), key.end(), '/', '\\');
  while (key.size() > 1 && key.back() == '\\') key.pop_back();
  return key;
}

}  // namespace

std::vector<std::string> where_paths_in(const std::vector<std::string>& paths, const std::vector<std::string>& folders) {
  std::set<std::string> keys;
  for (const auto& f : folders) keys.insert(folder_key(f));
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const std::size_t sep = p.find_last_of("\\/");
    // A path without a separator has no folder to compare and is dropped. Files in a drive's root
    // still match: `C:\x.exe` is cut to `C:`, and the folder `C:\` has the key `c:` as well.
    if (sep != std::string::npos && keys.contains(folder_key(std::string_view(p).substr(0, sep)))) out.push_back(p);
  }
  return out;
}

std::vector<fs::path> dedup_paths_ignore_case(const std::vector<fs::path>& paths) {
  std::set<std::string> seen;
  std::vector<fs::path> out;
  for (const auto& p : paths)
    if (seen.insert(ascii_lower(path_text(p))).second) out.push_back(p);
  return out;
}

std::vector<fs::path> dedup_paths_exact(const std::vector<fs::path>& paths) {
  std::set<fs::path::string_type> seen;
  std::vector<fs::path> out;
  for (const auto& p : paths)
    if (seen.insert(p.native()).second) out.push_back(p);
  return out;
}

std::vector<std::string> windows_name_variants(std::string_view name) {
  std::string n(name);
  // Other extensions do not stop the list: `tool.cmd` still yields `tool.cmd.exe` and the rest
  // after itself.
  if (ascii_lower(n).ends_with(".exe")) return {n};
  return {n, n + ".exe", n + ".cmd", n + ".bat"};
}

std::vector<std::string> registry_path_entries(std::string_view reg_output) {
  std::vector<std::string> entries;
  // Owns the bytes that `rest` and `line` point into, so it must outlive the loop.
  const std::string text = to_valid_utf8(reg_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    // Without a further LF, `end` is npos and substr takes all that is left, so an unterminated
    // last line is read too.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Expanding comes before splitting, so a variable whose value holds `;` contributes several
    // entries.
    if (auto value = parse_reg_path_line(line))
      for (auto& entry : split_windows_path_list(expand_env_vars(*value))) entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> where_output_paths(std::string_view where_output) {
  std::vector<std::string> paths;
  const std::string text = to_valid_utf8(where_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = trim_unicode(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty()) paths.emplace_back(line);
  }
  return paths;
}

// Nothing is cached: on Windows each call runs reg.exe again for the stored values.
std::vector<fs::path> search_path_dirs() {
  std::vector<fs::path> dirs;
  for (auto& entry : sys::path_entries()) dirs.push_back(path_from_utf8(entry));
  for (auto& dir : sys::stored_path_dirs()) dirs.push_back(std::move(dir));
  return sys::dedup_paths(dirs);
}

// Folders form the outer loop, so `tool.cmd` in an earlier folder beats `tool.exe` in a later one.
// An absolute `name` replaces the folder when joined and is thus tested as it stands.
std::optional<fs::path> find_in_search_path(std::string_view name) {
  const auto variants = sys::name_variants(name);
  for (const auto& dir : search_path_dirs())
    for (const auto& variant : variants)
      if (fs::path candidate = dir / path_from_utf8(variant); is_program(candidate)) return candidate;
  return std::nullopt;
}

// No variants and no stored Path values here: a Windows caller has to pass `tool.exe`, not `tool`.
std::optional<fs::path> find_on_path(std::string_view name) {
  for (auto& entry : sys::path_entries()) {
    fs::path candidate = path_from_utf8(entry) / path_from_utf8(name);
    if (is_program(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> where_lookup(std::string_view name) { return sys::where_lookup(name); }

}  // namespace tc::discovery
