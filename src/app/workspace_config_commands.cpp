/*
 * Prints the configured workspaces as text or as JSON probes, and removes entries by fingerprint.
 * Removal works on a copy that replaces the caller's configuration after the save has succeeded,
 * so a failed save leaves the one in memory as it was.
 */
#include "app/workspace_config_commands.h"

#include <algorithm>

#include "common/json.h"
#include "common/log.h"
#include "workspace/workspace_probe.h"

namespace tc::app {
namespace {

Json probes_json(const std::vector<config::WorkspaceConfig>& workspaces) {
  Json list = Json::array();
  for (const auto& probe : workspace::list_workspace_probes(workspaces))
    list.push_back(workspace::workspace_probe_to_value(probe));
  return list;
}

}  // namespace

Result<void> run_workspace_list(const config::ConnectorConfig& config, const cli::workspace_cmd::List& args) {
  if (args.json) {
    write_stdout(dump_pretty(probes_json(config.workspaces)) + "\n");
    return {};
  }
  std::string out;
  for (const auto& w : config.workspaces) out += w.fingerprint + " " + w.label + "\n";
  // With no workspaces the text form writes nothing at all, while the JSON form still prints an
  // array.
  if (!out.empty()) write_stdout(out);
  return {};
}

Result<void> run_workspace_remove(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                  const cli::workspace_cmd::Remove& args) {
  config::ConnectorConfig updated = config;
  // Entries that share the fingerprint go together; a count of zero turns into an error before
  // anything is saved.
  auto removed = std::erase_if(updated.workspaces,
                               [&](const config::WorkspaceConfig& w) { return w.fingerprint == args.fingerprint; });
  if (removed == 0) return fail("workspace not found: " + args.fingerprint);
  TC_TRY(config::save_config(config_path, updated));
  config = std::move(updated);
  write_stdout("removed " + args.fingerprint + "\n");
  return {};
}

}  // namespace tc::app
