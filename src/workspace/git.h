// git.status and git.diff: git's view of a workspace, without the
// generated folders and, for diffs, without credential files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"

namespace tc::workspace {

inline constexpr const char* kNoGitRepoMessage = "当前目录无 Git 仓库信息";
inline constexpr std::uint64_t kDiffDefaultBytes = 163'840;
inline constexpr std::uint64_t kDiffMinBytes = 1'024;
inline constexpr std::uint64_t kDiffMaxBytes = 524'288;

struct GitStatusSummary {
  std::vector<std::string> kept_lines;
  std::optional<std::string> branch;
  std::vector<std::string> changed_files;
};

// The lines of `git status --short --branch` without hidden artefacts; of
// output `cut` short, the whole lines only.
GitStatusSummary parse_git_status(std::string_view output, bool cut = false);

// The pathspecs of a whole-workspace diff after ".": the generated folders,
// then the credential files.
std::vector<std::string> whole_diff_excludes();
std::vector<std::string> sensitive_diff_excludes();

[[nodiscard]] Result<Json> git_status_outcome(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request);
[[nodiscard]] Result<Json> git_diff_outcome(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request);

}  // namespace tc::workspace
