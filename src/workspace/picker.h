// The folder picker: the user chooses a folder, which is probed and, when
// asked, stored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/shared_config.h"

namespace tc::workspace {

inline constexpr const char* kDefaultPickTitle = "Select workspace folder";

// Shows a dialog with the title; returns the chosen folder or an error.
using FolderDialog = std::function<Result<std::string>(const std::string& title)>;

// The request's title, or "Select workspace folder".
std::string pick_title(const Json& request);

// Shows the dialog, probes the chosen folder and, with `save`, stores it in
// the shared configuration and rewrites "config.json" as one step. The probe
// record with the chosen `path` added, or the error to answer with.
[[nodiscard]] Result<Json> pick_workspace_outcome(config::SharedConfig& config, const Json& request, const FolderDialog& dialog);

}  // namespace tc::workspace
