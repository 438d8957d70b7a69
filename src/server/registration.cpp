/*
 * Describes the device and its workspaces as JSON and posts them to the server. sync_device()
 * checks the pairing, builds every body, then either prints them or sends them one after another
 * through a single HTTP client. The runtime probe runs while the bodies are built, so a dry run
 * probes too.
 */
#include "server/registration.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/host.h"
#include "server/api.h"
#include "server/http_client.h"
#include "server/rest.h"
#include "server/server_url.h"

namespace tc::server {
namespace {

// An absent value becomes an explicit null, so the key is present in the body either way.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string device_label_or_id(const config::ConnectorConfig& config) {
  return config.device_label ? *config.device_label : config.device_id;
}

// Calls the probe once itself, and each workspace body calls it again: with three workspaces one
// sync probes four times.
Json build_device_sync_payload(const config::ConnectorConfig& config, const RuntimeProbe& probe) {
  Json metadata = Json::object();
  metadata["client"] = kConnectorClientName;
  metadata["version"] = kConnectorVersionText;
  metadata["workspace_count"] = config.workspaces.size();
  metadata["runtime_status"] = probe(config);
  Json body = Json::object();
  body["device_id"] = config.device_id;
  body["label"] = device_label_or_id(config);
  body["platform"] = platform::platform_name();
  body["status"] = "online";
  body["metadata"] = std::move(metadata);
  return body;
}

Json build_workspace_sync_payload(const config::ConnectorConfig& config, const config::WorkspaceConfig& workspace,
                                  const RuntimeProbe& probe) {
  Json last_probe = Json::object();
  last_probe["ok"] = true;
  last_probe["is_git_repo"] = workspace.is_git_repo;
  last_probe["path_redacted"] = true;
  last_probe["source"] = kConnectorClientName;
  last_probe["runtime_status"] = probe(config);
  Json body = Json::object();
  body["device_id"] = config.device_id;
  body["label"] = workspace.label;
  body["fingerprint"] = workspace.fingerprint;
  body["repo_name"] = optional_text(workspace.repo_name);
  // A remote URL can carry a user name and password, so it goes through redact_url() before it
  // enters the body.
  body["repo_remote_url"] =
      workspace.repo_remote_url ? Json(redact_url(*workspace.repo_remote_url)) : Json(nullptr);
  body["repo_branch"] = optional_text(workspace.repo_branch);
  body["status"] = "active";
  body["last_probe"] = std::move(last_probe);
  return body;
}

Result<void> sync_device(const config::ConnectorConfig& config, bool dry_run, bool quiet, const RuntimeProbe& probe) {
  // Must come first: the two references below dereference optionals, which is undefined when they
  // are empty. A dry run needs a paired config for the same reason.
  TC_TRY(check_paired(config));
  const std::string& server = *config.server_url;
  const std::string& token = *config.token;
  std::string label = device_label_or_id(config);

  Json device = build_device_sync_payload(config, probe);
  Json workspaces = Json::array();
  for (const auto& workspace : config.workspaces)
    workspaces.push_back(build_workspace_sync_payload(config, workspace, probe));

  if (dry_run) {
    Json document = Json::object();
    document["device"] = std::move(device);
    document["workspaces"] = std::move(workspaces);
    write_stdout(dump_pretty(document) + "\n");
    return {};
  }

  HttpClient client;
  // The device goes before its workspaces, whose bodies refer to it by device_id. A failure part
  // way leaves the earlier posts standing, as nothing here takes them back.
  TC_TRY(post_json_with_token(client, token, rest_url(server, kDeviceRegistrationPath), device));
  for (const auto& body : workspaces)
    TC_TRY(post_json_with_token(client, token, rest_url(server, kWorkspaceRegistrationPath), body));
  if (!quiet)
    write_stdout("synced device '" + label + "' and " + std::to_string(config.workspaces.size()) +
                 " workspace(s)\n");
  return {};
}

}  // namespace tc::server
