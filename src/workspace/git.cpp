/*
 * Answers git.status and git.diff by running git in the workspace that the request's fingerprint
 * selects and shaping the output into a JSON payload. Both outcomes look up the workspace first,
 * then ask inside_work_tree; a folder without a repository yields a successful payload with a
 * message, not an error. Status text passes through parse_git_status, which drops hidden artefacts
 * line by line, while a whole diff leaves generated folders out through pathspecs handed to git.
 * No state is kept between calls.
 */
#include "workspace/git.h"

#include <algorithm>

#include "common/json.h"
#include "common/text.h"
#include "workspace/path_rules.h"
#include "workspace/request.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {
namespace {

bool inside_work_tree(const config::WorkspaceConfig& ws) {
  // A missing result and any text other than exactly "true" both count as outside a work tree.
  return run_git(path_from_utf8(ws.path), {"rev-parse", "--is-inside-work-tree"}) == std::optional<std::string>("true");
}

}  // namespace

GitStatusSummary parse_git_status(std::string_view output, bool cut) {
  GitStatusSummary s;
  // Output cut at the limit ends inside a line: a name half read is no name.
  // (No line end at all: npos + 1 is 0, nothing is kept.)
  if (cut) output = output.substr(0, output.find_last_of('\n') + 1);
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3) continue;
    if (line.starts_with("## ")) {
      std::string_view rest = line.substr(3);
      // "## main...origin/main [ahead 1]" gives "main"; without an upstream there are no dots and
      // the whole rest is kept. Git forbids ".." in branch names, so the search cannot stop inside
      // one.
      auto dots = rest.find("...");
      if (dots != std::string_view::npos) rest = rest.substr(0, dots);
      s.branch = std::string(trim_unicode(rest));
      s.kept_lines.emplace_back(line);
      continue;
    }
    if (line.size() == 3) continue;
    // Two status letters and a space come before the name: " M src/a.cpp" gives "src/a.cpp".
    std::string path(trim_unicode(line.substr(3)));
    // Skipped before either list is filled, so kept_lines and changed_files leave out the same
    // entries.
    if (is_hidden_artifact_path(path)) continue;
    s.kept_lines.emplace_back(line);
    s.changed_files.push_back(std::move(path));
  }
  return s;
}

std::vector<std::string> whole_diff_excludes() {
  std::vector<std::string> out = {
      ":(exclude).deepseek/**", ":(exclude).pytest_cache/**", ":(exclude).ruff_cache/**",
      ":(exclude).venv/**",     ":(exclude).venv-test/**",    ":(exclude)__pycache__/**",
      ":(exclude)coverage/**",  ":(exclude)dist/**",          ":(exclude)build/**",
      ":(exclude)target/**",    ":(exclude)target-*/**",      ":(exclude)node_modules/**"};
  for (auto& s : sensitive_diff_excludes()) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> sensitive_diff_excludes() {
  // The same names the file read refuses, in every folder, any ASCII case.
  return {":(exclude,glob,icase)**/.env", ":(exclude,glob,icase)**/.env.*", ":(exclude,glob,icase)**/*.pem",
          ":(exclude,glob,icase)**/*.key", ":(exclude,glob,icase)**/*.p12"};
}

Result<Json> git_status_outcome(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request) {
  auto key = json_string_at(request, "workspace_fingerprint");
  if (!key) return fail("git.status missing workspace_fingerprint");
  TC_ASSIGN(config::WorkspaceConfig ws, config::find_workspace(workspaces, *key));
  Json payload = Json::object();
  if (!inside_work_tree(ws)) {
    payload["is_git_repo"] = false;
    payload["message"] = kNoGitRepoMessage;
    payload["status"] = "";
    payload["branch"] = nullptr;
    payload["dirty"] = false;
    payload["changed_files"] = Json::array();
    payload["hidden_runtime_artifacts"] = true;
    return payload;
  }
  TC_ASSIGN(GitOutput output, run_git_checked(path_from_utf8(ws.path), {"status", "--short", "--branch"}));
  GitStatusSummary s = parse_git_status(output.text, output.cut);
  std::string status;
  for (std::size_t i = 0; i < s.kept_lines.size(); ++i) {
    if (i) status += '\n';
    status += s.kept_lines[i];
  }
  payload["is_git_repo"] = true;
  payload["message"] = nullptr;
  payload["status"] = std::move(status);
  payload["branch"] = s.branch ? Json(*s.branch) : Json(nullptr);
  // Taken from the filtered list: a tree whose only changes are hidden artefacts reads as not
  // dirty, and the branch line does not count as a change.
  payload["dirty"] = !s.changed_files.empty();
  payload["changed_files"] = s.changed_files;
  payload["hidden_runtime_artifacts"] = true;
  return payload;
}

Result<Json> git_diff_outcome(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request) {
  auto key = json_string_at(request, "workspace_fingerprint");
  if (!key) return fail("git.diff missing workspace_fingerprint");
  TC_ASSIGN(config::WorkspaceConfig ws, config::find_workspace(workspaces, *key));
  std::uint64_t max_bytes = non_negative_integer_at(request, "max_bytes").value_or(kDiffDefaultBytes);
  // An absent limit becomes 163,840 bytes, 0 is raised to 1,024 and 1,000,000 is lowered to
  // 524,288.
  max_bytes = std::clamp(max_bytes, kDiffMinBytes, kDiffMaxBytes);
  std::optional<std::string> path = json_string_at(request, "path");
  // An empty path means the same as none: the whole workspace is diffed and the reply's path is
  // null.
  if (path && path->empty()) path.reset();
  Json payload = Json::object();
  if (!inside_work_tree(ws)) {
    payload["is_git_repo"] = false;
    payload["message"] = kNoGitRepoMessage;
    payload["diff"] = "";
    payload["truncated"] = false;
    payload["path"] = path ? Json(*path) : Json(nullptr);
    return payload;
  }
  // A few bytes past the cut: the character truncate_utf8 ends on is read
  // whole, and a longer diff still reads as longer.
  const std::size_t read_bytes = static_cast<std::size_t>(max_bytes) + 4;
  GitOutput diff;
  if (path) {
    // Both checks come before git sees the path. A credential file named outright fails the
    // request, whereas a hidden artefact below only leaves the diff empty in a successful reply.
    TC_TRY(ensure_relative_inside(*path));
    if (is_sensitive_file(std::string_view(*path))) return fail("blocked sensitive file: " + *path);
    if (!is_hidden_artifact_path(*path)) {
      // The two "--no-" options keep git from running configured external diff and text conversion
      // programs. "--" ends the options, and ":(literal)" makes "*", "?" and "[" in the name plain
      // characters.
      std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--", ":(literal)" + *path};
      // Still needed after the check above: the path may be a folder with credential files
      // somewhere below it.
      for (auto& s : sensitive_diff_excludes()) args.push_back(std::move(s));
      TC_ASSIGN(diff, run_git_checked(path_from_utf8(ws.path), args, read_bytes));
    }
  } else {
    std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--", "."};
    for (auto& s : whole_diff_excludes()) args.push_back(std::move(s));
    TC_ASSIGN(diff, run_git_checked(path_from_utf8(ws.path), args, read_bytes));
  }
  auto [cut, truncated] = truncate_utf8(diff.text, static_cast<std::size_t>(max_bytes));
  payload["is_git_repo"] = true;
  payload["message"] = nullptr;
  payload["diff"] = std::move(cut);
  // Either cut counts: the text shortened to max_bytes here, or git's output already stopped at
  // read_bytes.
  payload["truncated"] = truncated || diff.cut;
  payload["path"] = path ? Json(*path) : Json(nullptr);
  return payload;
}

}  // namespace tc::workspace
