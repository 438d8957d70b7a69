/*
 * Builds the status report in two forms. The JSON form gathers stored settings, effective runtime
 * values and a live runtime probe into one document, passing URLs through redaction and reducing
 * the token, command and environment to presence flags or key names. The plain form prints three
 * lines from the stored configuration and starts no probe.
 */
#include "app/status_report.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "runtime/adapters/runtime_status.h"
#include "runtime/discovery/settings.h"

namespace tc::app {
namespace {

// An absent value becomes null rather than a missing key, so the document's set of keys stays the
// same.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_url(const std::optional<std::string>& value) {
  return value ? Json(redact_url(*value)) : Json(nullptr);
}

}  // namespace

Json build_status_workspaces(const std::vector<config::WorkspaceConfig>& workspaces) {
  Json out = Json::array();
  for (const auto& w : workspaces) {
    out.push_back(Json{{"label", w.label},
                       {"fingerprint", w.fingerprint},
                       {"repo_name", optional_text(w.repo_name)},
                       {"repo_remote_url", optional_url(w.repo_remote_url)},
                       {"repo_branch", optional_text(w.repo_branch)},
                       {"is_git_repo", w.is_git_repo}});
  }
  return out;
}

Json build_status_json(const config::ConnectorConfig& config) {
  Json doc = Json::object();
  doc["server_url"] = optional_url(config.server_url);
  doc["device_id"] = config.device_id;
  doc["device_label"] = optional_text(config.device_label);
  doc["runtime_model"] = discovery::effective_runtime_model(config);

  const config::RuntimeConfig& stored = config.runtime;
  Json env_keys = Json::array();
  // Only the names are listed, because the values may hold secrets: an entry API_KEY=abc appears
  // as "API_KEY".
  for (const auto& [key, value] : stored.env) env_keys.push_back(key);
  Json runtime = Json::object();
  runtime["provider"] = discovery::effective_runtime_provider(stored.provider);
  // Shows that a command is stored without revealing it.
  runtime["command"] = stored.command ? Json("(configured)") : Json(nullptr);
  runtime["mode"] = stored.mode;
  runtime["permission"] = discovery::effective_runtime_config(config).permission;
  runtime["args_count"] = stored.args.size();
  runtime["env_keys"] = std::move(env_keys);
  // Runs the probe on each call, so building this document can take as long as the runtime needs
  // to answer.
  runtime["status"] = adapters::probe_runtime(config);
  doc["runtime"] = std::move(runtime);

  // An empty token counts as unpaired: a stored "" gives false, just as no token does.
  doc["paired"] = config.token.has_value() && !config.token->empty();
  doc["workspaces"] = build_status_workspaces(config.workspaces);
  return doc;
}

// The path is unnamed because nothing is read from or saved to it here.
Result<void> run_status_command(const std::filesystem::path&, const config::ConnectorConfig& config,
                                const cli::connector_cmd::Status& args) {
  if (args.json) {
    write_stdout(dump_pretty(build_status_json(config)) + "\n");
    return {};
  }
  std::string server = config.server_url ? redact_url(*config.server_url) : std::string("(not paired)");
  std::string device = config.device_label ? *config.device_label : config.device_id;
  write_stdout("server: " + server + "\ndevice: " + device + "\nworkspaces: " +
               std::to_string(config.workspaces.size()) + "\n");
  return {};
}

}  // namespace tc::app
