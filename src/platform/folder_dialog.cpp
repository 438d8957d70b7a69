/*
 * Builds the PowerShell script that shows a folder chooser, and turns a finished dialog program's
 * output into a path or an error. The script prints the chosen path only when the user confirms,
 * so empty output from a successful run stands for a cancel, and folder_dialog_outcome relies on
 * that. The caller's title enters the script through powershell_quote, which keeps it inside one
 * string literal.
 */
#include "platform/folder_dialog.h"

#include "common/utf8.h"
#include "platform/process.h"

namespace tc::platform {
namespace {

std::string trimmed(std::string_view raw) {
  std::string text = to_valid_utf8(raw);
  // Lists the six ASCII white-space characters directly, so bytes of multi-byte characters never
  // match and the locale plays no part. Text of white space alone ends with b == e and gives an
  // empty string.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace

std::string powershell_quote(std::string_view text) {
  static constexpr std::string_view quotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    for (auto q : quotes) {
      if (text.substr(i).starts_with(q)) {
        out.append(q);  // doubled: once here, once below
        // The curly quotes take three bytes, so the whole sequence is copied and stepped over at
        // once. With a plain apostrophe, it's becomes 'it''s'.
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

Result<std::string> folder_dialog_outcome(const CapturedRun& run) {
  // The status is checked first, so a path printed before a failure is not taken as a choice.
  if (!run.status.success()) {
    std::string err = trimmed(run.stderr_text);
    return fail(err.empty() ? std::string("Windows folder picker failed") : err);
  }
  std::string chosen = trimmed(run.stdout_text);
  if (chosen.empty()) return fail("directory selection cancelled");
  return chosen;
}

}  // namespace tc::platform
