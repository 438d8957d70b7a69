/*
 * Lists the configured workspaces, as JSON or as plain lines, and removes them by fingerprint.
 * Listing only reads the config it is given. Removal edits a copy, saves it, and replaces the
 * caller's config only after the save succeeded, so a failed save leaves the config in memory
 * unchanged.
 */
#include "cli/workspace_commands.h"

#include <algorithm>

#include "common/log.h"

namespace tc {
namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json configured_workspace_probes(const std::vector<WorkspaceConfig>& workspaces) {
  Json list = Json::array();
  for (const auto& w : workspaces) {
    Json probe = Json::object();
    // ok, readable and writable are constants here: the entry is built from the config alone,
    // without looking at the folder.
    probe["ok"] = true;
    probe["label"] = w.label;
    probe["fingerprint"] = w.fingerprint;
    probe["repo_name"] = optional_text(w.repo_name);
    probe["repo_remote_url"] = optional_text(w.repo_remote_url);
    probe["repo_branch"] = optional_text(w.repo_branch);
    probe["is_git_repo"] = w.is_git_repo;
    probe["readable"] = true;
    probe["writable"] = true;
    probe["reason"] = nullptr;
    list.push_back(std::move(probe));
  }
  return list;
}

Result<void> run_workspace_list(const ConnectorConfig& config, const workspace_cmd::List& args) {
  if (args.json) {
    write_stdout(dump_pretty(configured_workspace_probes(config.workspaces)) + "\n");
    return {};
  }
  std::string out;
  for (const auto& w : config.workspaces) out += w.fingerprint + " " + w.label + "\n";
  // With no workspaces this form prints nothing, while the JSON form still prints an empty array.
  if (!out.empty()) write_stdout(out);
  return {};
}

Result<void> run_workspace_remove(const std::filesystem::path& config_path, ConnectorConfig& config,
                                  const workspace_cmd::Remove& args) {
  ConnectorConfig updated = config;
  // Erases every entry with this fingerprint; a count of zero returns before anything is saved.
  auto removed = std::erase_if(updated.workspaces,
                               [&](const WorkspaceConfig& w) { return w.fingerprint == args.fingerprint; });
  if (removed == 0) return fail("workspace not found: " + args.fingerprint);
  TC_TRY(save_config(config_path, updated));
  config = std::move(updated);
  write_stdout("removed " + args.fingerprint + "\n");
  return {};
}

}  // namespace tc
