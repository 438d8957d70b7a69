// Probing a folder into a workspace: its identity (fingerprint, label), its
// git facts, and the record in which workspaces are reported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"

namespace tc::workspace {

struct WorkspaceProbe {
  bool ok = false;
  std::string label;
  std::string fingerprint;
  std::optional<std::string> repo_name;
  std::optional<std::string> repo_remote_url;
  std::optional<std::string> repo_branch;
  bool is_git_repo = false;
  bool readable = false;
  bool writable = false;
  std::optional<std::string> reason;
  bool operator==(const WorkspaceProbe&) const = default;
};

// Canonicalises, checks and identifies a folder; stores nothing.
[[nodiscard]] Result<config::WorkspaceConfig> probe_workspace(const std::string& path, const std::optional<std::string>& label);

// git -c core.quotepath=false ARGS in `folder`: trimmed standard output, or
// nothing on any failure or empty output.
std::optional<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);
struct GitOutput {
  std::string text;  // standard output, invalid UTF-8 replaced
  bool cut = false;  // git wrote more than the limit; text holds the start
};
// The same, but standard output untrimmed, and failures as errors. At most
// `max_bytes` of it are kept (run_captured's limit when none is given).
[[nodiscard]] Result<GitOutput> run_git_checked(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                                std::optional<std::size_t> max_bytes = std::nullopt);

// "sha256:" + hex digest of the path text, then NUL and the remote when given.
std::string workspace_fingerprint(std::string_view canonical_path_text, const std::optional<std::string>& remote_url);
// The text after the last "/" or ":", without one trailing ".git".
std::string repo_name_from_remote(std::string_view url);

WorkspaceProbe workspace_probe_from_config(const config::WorkspaceConfig& workspace, bool flag,
                                           std::optional<std::string> reason);
// The record of a folder that failed its probe.
WorkspaceProbe failed_workspace_probe(std::string reason);
std::vector<WorkspaceProbe> list_workspace_probes(const std::vector<config::WorkspaceConfig>& workspaces);
Json workspace_probe_to_value(const WorkspaceProbe& probe);
// Pretty JSON, two-space indentation, no final line feed.
std::string serialize_workspace_probe(const WorkspaceProbe& probe);

// A stored workspace root is still a folder that can be listed.
[[nodiscard]] Result<void> check_workspace_root(const config::WorkspaceConfig& workspace);

}  // namespace tc::workspace
