// The desktop's folder chooser.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tc::platform {

struct CapturedRun;

// Shows a folder chooser titled `title` and waits, without a time limit, for
// the user. Returns the chosen folder with surrounding white space removed.
// Errors: "failed to open Windows folder picker" (with the cause), the
// dialog's own error output (else "Windows folder picker failed"), and
// "directory selection cancelled".
// On Windows: PowerShell's FolderBrowserDialog, run from the system folder.
// On Linux: zenity, else kdialog, found on PATH.
[[nodiscard]] Result<std::string> pick_folder_dialog(const std::string& title);

// The Windows dialog script and its quoting: every character PowerShell
// reads as a single quotation mark is doubled, then the whole is enclosed
// in apostrophes.
std::string powershell_quote(std::string_view text);
std::string powershell_folder_dialog_script(std::string_view title);

// How a dialog program's end reads: a failure is its trimmed standard error
// (else "Windows folder picker failed"); success is its trimmed standard
// output, and empty output means the user cancelled.
[[nodiscard]] Result<std::string> folder_dialog_outcome(const CapturedRun& run);

}  // namespace tc::platform
