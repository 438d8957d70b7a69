// Rules that keep every file request inside an authorized workspace and away
// from credentials and generated folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "common/unicode.h"
#include "config/config.h"
#include "platform/files.h"

namespace tc::workspace {


// A requested path must be relative and must not climb out of its base.
// Both "/" and "\" count as separators, so Windows forms are refused too,
// and on Windows so is a component that names a file's stream ("a:b").
[[nodiscard]] Result<void> ensure_relative_inside(std::string_view requested);

// The canonical path of a regular file inside the workspace, or an error.
[[nodiscard]] Result<std::filesystem::path> resolve_workspace_path(const config::WorkspaceConfig& workspace,
                                                     std::string_view requested);

// Key and credential files (".env", ".env.*", "*.pem", "*.key", "*.p12").
bool is_sensitive_file(std::string_view path);
inline bool is_sensitive_file(const std::filesystem::path& path) {
  return is_sensitive_file(std::string_view(path_utf8(path)));
}

// Exact comparison; callers pass the name lower-cased.
bool is_hidden_artifact_name(std::string_view name);
// True when any component (split at "/" and "\") is a hidden-artefact name,
// ignoring ASCII case.
bool is_hidden_artifact_path(std::string_view path);
// The tree's entry filter: a hidden-artefact final name or a sensitive file.
bool is_excluded_entry(std::string_view path);

// The final component of a path text, split at "/" and "\"; empty when none.
std::string_view final_component(std::string_view path);

// True when `path` begins with every component of `prefix` (exact bytes).
bool path_has_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace tc::workspace
