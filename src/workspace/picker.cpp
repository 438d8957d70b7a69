/*
 * Turns a folder chosen in a dialog into a probe record and, on request, a stored workspace. The
 * dialog comes in as a function, and each step must succeed before the next one runs.
 */
#include "workspace/picker.h"

#include "common/json.h"
#include "common/text.h"
#include "workspace/request.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {

std::string pick_title(const Json& request) { return json_string_at(request, "title").value_or(kDefaultPickTitle); }

Result<Json> pick_workspace_outcome(config::SharedConfig& config, const Json& request, const FolderDialog& dialog) {
  const bool save = bool_at(request, "save");
  TC_ASSIGN(std::string chosen_raw, dialog(pick_title(request)));
  const std::string chosen = clean_output(chosen_raw);
  if (chosen.empty()) return fail("directory selection cancelled");
  TC_ASSIGN(config::WorkspaceConfig ws, probe_workspace(chosen, std::nullopt));
  Json value = workspace_probe_to_value(workspace_probe_from_config(ws, true, std::nullopt));
  value["path"] = chosen;
  // Saving comes after the probe, so a failed probe leaves the configuration alone; a failed save
  // returns its error instead of the record.
  if (save) TC_TRY(config.update_and_save([&](config::ConnectorConfig& c) { config::upsert_workspace(c.workspaces, ws); }));
  return value;
}

}  // namespace tc::workspace
