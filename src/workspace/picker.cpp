#include "workspace/picker.h"

#include "common/json.h"
#include "common/text.h"
#include "workspace/probe.h"
#include "workspace/request.h"

namespace tc::workspace {

std::string powershell_quote(std::string_view text) {
  static constexpr std::string_view quotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    for (auto q : quotes) {
      if (text.substr(i).starts_with(q)) {
        out.append(q);  // doubled: once here, once below
        len = q.size();
        break;
      }
    }
    out.append(text.substr(i, len));
    i += len;
  }
  out += "'";
  return out;
}

std::string powershell_folder_dialog_script(std::string_view title) {
  const std::string lines[] = {
      "Add-Type -AssemblyName System.Windows.Forms",
      "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::UTF8",
      "[System.Windows.Forms.Application]::EnableVisualStyles()",
      "$owner = New-Object System.Windows.Forms.Form",
      "$owner.Text = 'Tessaryn Connector'",
      "$owner.TopMost = $true",
      "$owner.ShowInTaskbar = $false",
      "$owner.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen",
      "$owner.Size = New-Object System.Drawing.Size(1, 1)",
      "$owner.Opacity = 0",
      "$owner.Show()",
      "$owner.Activate()",
      "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog",
      "$dialog.Description = " + powershell_quote(title),
      "$dialog.ShowNewFolderButton = $false",
      "try {",
      "  if ($dialog.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) {",
      "    Write-Output $dialog.SelectedPath",
      "  }",
      "} finally {",
      "  $owner.Close()",
      "  $owner.Dispose()",
      "}",
  };
  std::string script = "\n";
  for (const auto& line : lines) {
    script += line;
    script += '\n';
  }
  return script;
}

std::string pick_title(const Json& request) { return json_string_at(request, "title").value_or(kDefaultPickTitle); }

Result<Json> pick_workspace_outcome(config::SharedConfig& config, const Json& request, const FolderDialog& dialog) {
  const bool save = bool_at(request, "save");
  TC_ASSIGN(std::string chosen_raw, dialog(pick_title(request)));
  const std::string chosen = clean_output(chosen_raw);
  if (chosen.empty()) return fail("directory selection cancelled");
  TC_ASSIGN(config::WorkspaceConfig ws, probe_workspace(chosen, std::nullopt));
  Json value = workspace_probe_to_value(workspace_probe_from_config(ws, true, std::nullopt));
  value["path"] = chosen;
  if (save) TC_TRY(config.update_and_save([&](config::ConnectorConfig& c) { config::upsert_workspace(c.workspaces, ws); }));
  return value;
}

}  // namespace tc::workspace
