// The desktop's folder chooser.
#pragma once

#include <string>

#include "common/error.h"

namespace tc::platform {

// Shows a folder chooser titled `title` and waits, without a time limit, for
// the user. Returns the chosen folder with surrounding white space removed.
// Errors: "failed to open Windows folder picker" (with the cause), the
// dialog's own error output (else "Windows folder picker failed"), and
// "directory selection cancelled".
// On Linux: zenity, else kdialog, found on PATH.
[[nodiscard]] Result<std::string> pick_folder_dialog(const std::string& title);

}  // namespace tc::platform
