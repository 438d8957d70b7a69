/*
 * Loads, saves and edits the connector's configuration. Loading reads the bytes, checks them as
 * UTF-8, parses them, fills in an empty device id and turns a protected token into plain text;
 * saving runs the other way and ends in an atomic write. The token is therefore plain in memory
 * and protected in what save_config writes. The workspace functions work on the list in memory, so
 * a change reaches the disk only through a later save.
 */
#include "config/config.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/device_identity.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/links.h"
#include "platform/secret_store.h"

namespace tc::config {
namespace {

// An absent value is written as null rather than left out, so the key is still there.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The whole file as bytes; nullopt when it does not exist.
[[nodiscard]] Result<std::optional<std::string>> read_existing_file(const std::filesystem::path& path) {
  // Only a missing file gives nullopt; any other failure to open or read is passed on as an error.
  TC_ASSIGN(auto file, platform::File::open_read_if_exists(path));
  if (!file) return std::optional<std::string>{};
  TC_ASSIGN(std::string data, file->read_all());
  return std::optional<std::string>(std::move(data));
}

// A link to the configuration is kept: the file it points to is rewritten.
// (MinGW's std::filesystem never sees a Windows symbolic link as one.)
std::filesystem::path write_target(const std::filesystem::path& path) {
  // Replacing the link's own path would put a plain file where the link was, so the link is
  // resolved first.
  if (!platform::is_link(path)) return path;
  auto real = platform::canonical_path(path);
  // A link that cannot be resolved falls back to its own path.
  return real ? *real : path;
}

}  // namespace

RuntimeConfig default_runtime_config() { return RuntimeConfig{}; }

ConnectorConfig default_connector_config() {
  ConnectorConfig config;
  config.device_id = derive_device_id();
  config.runtime = default_runtime_config();
  return config;
}

Result<std::filesystem::path> resolve_config_path(const std::optional<std::string>& cli_path) {
  // A given path wins before any folder is looked up, so it works even when no base folder can be
  // found.
  if (cli_path) return path_from_utf8(*cli_path);
  auto base = platform::roaming_app_data_dir();
  if (!base) base = platform::user_profile_dir();
  if (!base) return fail("failed to resolve connector config directory");
  return *base / "tessaryn-connector" / "config.json";
}

std::filesystem::path reliability_dir(const std::filesystem::path& config_path) {
  // A bare "config.json" has no parent, and the result is then the relative folder "reliability".
  std::filesystem::path parent = config_path.parent_path();
  return parent.empty() ? std::filesystem::path("reliability") : parent / "reliability";
}

Json serialize_workspace_config(const WorkspaceConfig& w) {
  Json j = Json::object();
  j["label"] = w.label;
  j["path"] = w.path;
  j["fingerprint"] = w.fingerprint;
  j["repo_name"] = optional_text(w.repo_name);
  j["repo_remote_url"] = optional_text(w.repo_remote_url);
  j["repo_branch"] = optional_text(w.repo_branch);
  j["is_git_repo"] = w.is_git_repo;
  return j;
}

Json serialize_runtime_config(const RuntimeConfig& r) {
  Json j = Json::object();
  j["provider"] = r.provider;
  j["command"] = optional_text(r.command);
  j["args"] = Json::array();
  for (const auto& arg : r.args) j["args"].push_back(arg);
  j["env"] = Json::object();
  for (const auto& [name, value] : r.env) j["env"][name] = value;  // std::map: ascending byte order
  j["mode"] = r.mode;
  j["permission"] = r.permission;
  return j;
}

Result<std::string> serialize_connector_config(const ConnectorConfig& c) {
  // The paths are checked before anything is built; one bad path fails the whole record.
  for (const auto& w : c.workspaces)
    if (!is_valid_utf8(w.path)) return fail("path contains invalid UTF-8 characters");
  Json j = Json::object();
  j["server_url"] = optional_text(c.server_url);
  j["device_id"] = c.device_id;
  j["device_label"] = optional_text(c.device_label);
  j["token"] = optional_text(c.token);
  j["workspaces"] = Json::array();
  for (const auto& w : c.workspaces) j["workspaces"].push_back(serialize_workspace_config(w));
  j["runtime_model"] = optional_text(c.runtime_model);
  j["runtime"] = serialize_runtime_config(c.runtime);
  return dump_pretty(j);
}

Result<ConnectorConfig> load_config(const std::filesystem::path& path) {
  auto read_context = [&] { return "failed to read connector config at " + path_text(path); };
  TC_ASSIGN_CTX(auto content, read_existing_file(path), read_context());
  if (!content) return default_connector_config();
  // Checked before parsing, so this error carries the file's path but no line and column.
  if (!is_valid_utf8(*content))
    return fail(Error("stream did not contain valid UTF-8").context(read_context()));
  TC_ASSIGN_CTX(ConnectorConfig config, deserialize_connector_config(*content),
                "failed to parse connector config at " + path_text(path));
  // The reader demands the key but accepts an empty string. The derived id is set in memory only
  // and reaches the file with the next save.
  if (config.device_id.empty()) config.device_id = derive_device_id();
  // A token not in protected form is kept as it is, and the next save_config protects it.
  if (config.token && platform::is_protected_secret(*config.token)) {
    auto plain = platform::unprotect_secret(*config.token);
    if (plain) {
      config.token = std::move(*plain);
    } else {
      // Loading still succeeds without the token. The file is not touched here, so the stored
      // token stays there until a save replaces it.
      config.token.reset();
      write_stderr_line("warning: the stored device token cannot be read (" + plain.error().full() +
                        "); run tessaryn-connector login again");
    }
  }
  return config;
}

Result<void> save_config(const std::filesystem::path& path, const ConnectorConfig& config) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent folder, so there is nothing to create.
  if (!dir.empty()) TC_TRY_CTX(platform::create_dirs(dir, 0700), "failed to create config dir " + path_text(dir));
  // Render once before the token is touched, so a record that cannot be
  // written never creates a device key.
  TC_TRY(serialize_connector_config(config));
  // The token is protected in a copy; the caller's configuration keeps its plain text.
  ConnectorConfig stored = config;
  if (stored.token) {
    // A failure here returns before the write, so the old file stays as it was.
    TC_ASSIGN_CTX(stored.token, platform::protect_secret(*stored.token), "failed to protect connector token");
  }
  TC_ASSIGN(std::string text, serialize_connector_config(stored));
  TC_TRY_CTX(platform::write_file_atomic(write_target(path), text, 0600),
             "failed to write connector config at " + path_text(path));
  return {};
}

Result<WorkspaceConfig> find_workspace(const std::vector<WorkspaceConfig>& workspaces, const std::string& key) {
  // Both names are tested entry by entry, so list order decides: for key "a1", a first entry
  // labelled "a1" wins over a second whose fingerprint is "a1".
  for (const auto& w : workspaces)
    if (w.fingerprint == key || w.label == key) return w;
  return fail("workspace not found: " + key);
}

void upsert_workspace(std::vector<WorkspaceConfig>& workspaces, WorkspaceConfig entry) {
  for (auto& w : workspaces) {
    // The whole entry is replaced in its old position, label included. The path test also catches
    // a folder whose fingerprint has changed, which would otherwise be listed twice.
    if (w.fingerprint == entry.fingerprint || same_system_path(w.path, entry.path)) {
      w = std::move(entry);
      return;
    }
  }
  workspaces.push_back(std::move(entry));
}

}  // namespace tc::config
