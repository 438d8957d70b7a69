/*
 * Runs a program for its version and reads name, number and build from the first output line of
 * that shape. parse_deepseek_version feeds trimmed lines to parse_line, which splits them into
 * words and lets parse_number judge the second. Lines that do not fit are skipped, so a banner
 * ahead of the version does no harm. Parsing works on views into the output, and the result copies
 * what it keeps.
 */
#include "runtime/discovery/deepseek_version.h"

#include <charconv>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "common/unicode.h"
#include "runtime/discovery/discovery.h"
#include "runtime/discovery/version_run.h"

namespace tc::discovery {
namespace {

// Runs of spaces and tabs yield no empty words. The views point into `line` and must not outlive
// its text.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Leading decimal digits of `text` into `out`; what is left.
std::optional<std::string_view> take_number(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A number too large for int is an error too, so the word is refused rather than cut short.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return text.substr(static_cast<std::size_t>(end - text.data()));
}

// MAJOR.MINOR[.PATCH], then nothing or a pre-release/build suffix ("-rc.1", "+x").
bool parse_number(std::string_view word, DeepseekVersion& v) {
  if (word.starts_with('v')) word.remove_prefix(1);
  auto rest = take_number(word, v.major);
  if (!rest || !rest->starts_with('.')) return false;
  rest = take_number(rest->substr(1), v.minor);
  if (!rest) return false;
  if (rest->starts_with('.')) {
    rest = take_number(rest->substr(1), v.patch);
    if (!rest) return false;
  }
  return rest->empty() || rest->front() == '-' || rest->front() == '+';
}

std::optional<DeepseekVersion> parse_line(std::string_view line) {
  auto words = words_of(line);
  if (words.size() < 2) return std::nullopt;
  DeepseekVersion v;
  if (!parse_number(words[1], v)) return std::nullopt;
  v.name = std::string(words[0]);
  // Only the first word in the parentheses is kept: "(abc 2025)" gives "abc".
  if (words.size() > 2 && words[2].starts_with('(')) {
    std::string_view build = words[2].substr(1);
    if (build.ends_with(')')) build.remove_suffix(1);
    v.build = std::string(build);
  }
  v.text = std::string(line);
  return v;
}

}  // namespace

bool DeepseekVersion::at_least(int want_major, int want_minor, int want_patch) const {
  // Compared part by part as numbers, so 0.10.0 is at least 0.9.5. A suffix does not count:
  // 0.9.0-rc.1 passes for 0.9.0.
  return std::tie(major, minor, patch) >= std::tie(want_major, want_minor, want_patch);
}

std::optional<DeepseekVersion> parse_deepseek_version(std::string_view output) {
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = trim_unicode(output.substr(0, nl));
    if (auto v = parse_line(line)) return v;
    // Must come before the step below: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last line for ever.
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

Result<DeepseekVersion> deepseek_tui_version(const std::filesystem::path& program) {
  // Appended, not "'" + text: g++ 12 at -O3 sees an overlap in that
  // operator+ (-Wrestrict) that is not there.
  std::string shown = "'";
  shown += path_text(program);
  shown += " --version'";
  TC_ASSIGN_CTX(VersionOutput run, run_version_command(direct_version_argv(program)), "could not run " + shown);
  // After a failed exit the output is not searched, even if it holds a version.
  if (!run.success) {
    std::string detail(trim_unicode(run.stderr_text));
    return fail(shown + " failed" + (detail.empty() ? std::string() : ": " + one_line_preview(detail)));
  }
  if (auto v = parse_deepseek_version(run.stdout_text)) return *v;
  if (auto v = parse_deepseek_version(run.stderr_text)) return *v;
  std::string printed(trim_unicode(run.stdout_text));
  return fail(shown + " printed no version" + (printed.empty() ? std::string() : ": " + one_line_preview(printed)));
}

}  // namespace tc::discovery
