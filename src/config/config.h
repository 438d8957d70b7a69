// The records kept in "config.json" and the operations on them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"

namespace tc::config {

struct WorkspaceConfig {
  std::string label;
  std::string path;
  std::string fingerprint;
  std::optional<std::string> repo_name;
  std::optional<std::string> repo_remote_url;
  std::optional<std::string> repo_branch;
  bool is_git_repo = false;
  bool operator==(const WorkspaceConfig&) const = default;
};

struct RuntimeConfig {
  std::string provider = "deepseek-tui";
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // byte order of the names
  std::string mode = "exec";
  std::string permission = "full-access";
  bool operator==(const RuntimeConfig&) const = default;
};

struct ConnectorConfig {
  std::optional<std::string> server_url;
  std::string device_id;
  std::optional<std::string> device_label;
  std::optional<std::string> token;  // a credential: never shown
  std::vector<WorkspaceConfig> workspaces;
  std::optional<std::string> runtime_model;
  RuntimeConfig runtime;
  bool operator==(const ConnectorConfig&) const = default;
};

// The configuration path: `--config` unchanged when given, else
// "<app data>/tessaryn-connector/config.json".
[[nodiscard]] Result<std::filesystem::path> resolve_config_path(const std::optional<std::string>& cli_path);
// The configuration in the file, or the default one when there is no file
// (nothing is written). A stored token comes back in plain text; one that can
// no longer be unprotected counts as none, with one warning on standard error.
// A file that cannot be read or parsed is an error and is left as it is.
[[nodiscard]] Result<ConnectorConfig> load_config(const std::filesystem::path& path);
// Rewrites the whole file: its folder made (0700) when missing, the token
// protected, the text written to a temporary file that replaces the old one,
// mode 0600.
[[nodiscard]] Result<void> save_config(const std::filesystem::path& path, const ConnectorConfig& config);

ConnectorConfig default_connector_config();
RuntimeConfig default_runtime_config();

// First workspace whose fingerprint, else label, equals `key`; else
// "workspace not found: {key}".
[[nodiscard]] Result<WorkspaceConfig> find_workspace(const std::vector<WorkspaceConfig>& workspaces,
                                       const std::string& key);
// Replaces the first entry with the same fingerprint or the same path (by
// same_system_path), else appends.
void upsert_workspace(std::vector<WorkspaceConfig>& workspaces, WorkspaceConfig entry);

// Whether two stored paths are the same path: the same components in the
// same order, compared byte for byte; nothing is looked up on disk. The
// Linux rule ("/" separates, "." names drop out except a leading one).
bool same_path(std::string_view a, std::string_view b);
// The Windows rule: drive, share and verbatim prefixes, "\" and "/" as
// separators (only "\" after a verbatim prefix), drive letters in any case.
bool same_windows_path(std::string_view a, std::string_view b);
// same_path on Linux, same_windows_path on Windows.
bool same_system_path(std::string_view a, std::string_view b);

// The strict readers; messages end with " at line L column C". The program
// reads the workspace and runtime records inside the connector's; the tests
// and the fuzz target read them alone.
[[nodiscard]] Result<ConnectorConfig> deserialize_connector_config(std::string_view text);
[[nodiscard]] Result<WorkspaceConfig> deserialize_workspace_config(std::string_view text);
[[nodiscard]] Result<RuntimeConfig> deserialize_runtime_config(std::string_view text);
// Whether `text` is one well-formed JSON value of any depth, with the same
// messages and positions as the readers above.
[[nodiscard]] Result<void> check_json_text(std::string_view text);
// The file's exact text (the token as given: save_config protects it first).
// Fails with "path contains invalid UTF-8 characters" for such a workspace path.
[[nodiscard]] Result<std::string> serialize_connector_config(const ConnectorConfig& config);
// The records as JSON objects, keys in field order, every key present.
Json serialize_workspace_config(const WorkspaceConfig& workspace);
Json serialize_runtime_config(const RuntimeConfig& runtime);

// The folder "reliability" next to the configuration file.
std::filesystem::path reliability_dir(const std::filesystem::path& config_path);

}  // namespace tc::config
