/*
 * Decides whether a requested path may be used, first from its text and then from where it really
 * leads. resolve_workspace_path runs the text check before it joins the request to the root, then
 * tests the canonical path for containment, a sensitive name and the file kind, so a link is
 * judged by its target. The artefact and sensitive-name filters look at names alone and need no
 * disk access.
 */
#include "workspace/path_rules.h"

#include <array>

#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace tc::workspace {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Entries must be lower case, because is_hidden_artifact_path lowers a component before the exact
// comparison. The array length must equal the number of names: a larger one would add empty
// entries, which match an empty name.
constexpr std::array<std::string_view, 14> kArtifactNames = {
    ".git",   "dist",     ".next",     ".venv",      "build",       ".turbo",      "target",
    "coverage", ".deepseek", ".venv-test", ".ruff_cache", "__pycache__", "node_modules", ".pytest_cache"};
constexpr std::string_view kArtifactPrefix = "target-";

Error outside_error(std::string_view requested) {
  return Error("path must stay inside authorized workspace: " + to_valid_utf8(requested));
}

}  // namespace

std::string_view final_component(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

Result<void> ensure_relative_inside(std::string_view requested) {
  const std::string text = to_valid_utf8(requested);
  // A NUL would cut the path short once it reaches the operating system.
  if (text.find('\0') != std::string::npos) return fail(outside_error(requested));
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2]))
    return fail(outside_error(requested));
  if (text.size() >= 2 && ((text[0] == '\\' && text[1] == '\\') || (text[0] == '/' && text[1] == '/')))
    return fail(outside_error(requested));
  // Joining a rooted path to the workspace root would discard the root, so it has to be refused
  // before the join.
  if (!text.empty() && is_separator(text[0])) return fail(outside_error(requested));
  std::size_t start = 0;
  bool first = true;
  // The bound includes text.size(), so the part after a last separator is visited even when empty.
  // Whole parts are compared: "a/../b" is refused although it would stay inside, while "a..b"
  // passes.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    std::string_view part(text.data() + start, end - start);
    if (part == "..") return fail(outside_error(requested));
    // "C:x" names a drive-relative path on Windows.
    if (first && part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':')
      return fail(outside_error(requested));
    // ".env:notes" would read a stream of ".env" past the sensitive-file rule.
    if (platform::names_a_stream(part)) return fail(outside_error(requested));
    first = false;
    start = end + 1;
  }
  return {};
}

// Compares whole components, so "/work/app2" does not lie under "/work/app" as it would in a plain
// text comparison. Nothing is resolved here: a ".." is just another component, so callers need
// canonical paths.
bool path_has_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;  // a trailing separator
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

Result<std::filesystem::path> resolve_workspace_path(const config::WorkspaceConfig& workspace,
                                                     std::string_view requested) {
  TC_TRY(ensure_relative_inside(requested));
  const std::string shown = to_valid_utf8(requested);
  // The root is used as stored, so the configuration must hold it in canonical form, or the prefix
  // test below fails for files that are inside.
  const std::filesystem::path root = path_from_utf8(workspace.path);
  auto resolved = platform::canonical_path(root / path_from_utf8(requested));
  if (!resolved) {
    return fail(std::move(resolved).error().context("file does not exist inside workspace '" + workspace.label +
                                                    "': " + shown));
  }
  const std::filesystem::path canonical = std::move(*resolved);
  if (!path_has_prefix(canonical, root))
    return fail("path escapes authorized workspace: " + shown);
  // Tested on the canonical path, so a "notes.txt" that links to ".env" is refused too.
  if (is_sensitive_file(canonical)) return fail("blocked sensitive file: " + shown);
  // Metadata only: a FIFO or a device is never opened here.
  auto info = platform::file_info(canonical);
  if (!info || !*info || (*info)->kind != platform::FileKind::File) return fail("path is not a file: " + shown);
  return canonical;
}

// Names are compared as they are, without a repaired, lowered copy: bytes
// that are not UTF-8 never match an ASCII text, repaired or not.
bool is_sensitive_file(std::string_view path) {
  const std::string_view name = final_component(path);
  if (ascii_lower_equals(name, ".env") || ascii_lower_starts_with(name, ".env.")) return true;
  return ascii_lower_ends_with(name, ".pem") || ascii_lower_ends_with(name, ".key") ||
         ascii_lower_ends_with(name, ".p12");
}

bool is_hidden_artifact_name(std::string_view name) {
  for (auto n : kArtifactNames)
    if (n == name) return true;
  return name.starts_with(kArtifactPrefix);
}

bool is_hidden_artifact_path(std::string_view path) {
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    // Empty components, as in "a//b", are skipped. "src/Build/x.o" is hidden through its lowered
    // middle part.
    if (end > start && is_hidden_artifact_name(ascii_lower(path.substr(start, end - start)))) return true;
    start = end + 1;
  }
  return false;
}

bool is_excluded_entry(std::string_view path) {
  // Only the final name counts: "build" is excluded, but "build/a.txt" is not, unlike in
  // is_hidden_artifact_path.
  const std::string_view name = final_component(path);
  for (auto n : kArtifactNames)
    if (ascii_lower_equals(name, n)) return true;
  return ascii_lower_starts_with(name, kArtifactPrefix) || is_sensitive_file(path);
}

}  // namespace tc::workspace
