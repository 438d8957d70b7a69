/*
 * Carries out the login, sync and emit subcommands on a configuration the caller has loaded. Login
 * rewrites that configuration and its file, while sync and emit take it as const and hand their
 * work to the server calls. Each returns its first error to the caller, and login and emit print
 * their success line last.
 */
#include "app/commands.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "config/device_identity.h"
#include "server/api.h"
#include "server/http_client.h"
#include "server/registration.h"
#include "server/rest.h"
#include "server/server_url.h"

namespace tc::app {
Result<void> run_login_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                               const cli::LoginArgs& args) {
  std::string server = server::server_base(args.server);
  if (server.empty()) return fail("server cannot be empty");

  // Changes are made on a copy, so a failed exchange or save leaves the
  // caller's configuration as it was.
  config::ConnectorConfig updated = config;
  // From here on the server is read through the copy, as the local string has been moved from.
  updated.server_url = std::move(server);
  updated.device_label = args.device_label ? *args.device_label : config::default_device_label();
  // A given token wins, and a pairing code beside it is not exchanged. With neither, the copy
  // keeps the token it came with.
  if (args.token) {
    updated.token = *args.token;
  } else if (args.pairing_code) {
    TC_ASSIGN(std::string token,
              server::exchange_pairing_code(*updated.server_url, std::string(trim_unicode(*args.pairing_code)),
                                    updated.device_id, *updated.device_label));
    updated.token = std::move(token);
  }
  TC_TRY(config::save_config(config_path, updated));
  config = std::move(updated);
  // The label is read from config because updated was just moved from; it was set above in either
  // case, so the dereference holds.
  write_stdout("paired " + *config.device_label + "\n");
  return {};
}

Result<void> run_sync_command(const config::ConnectorConfig& config, const cli::connector_cmd::Sync& args,
                              const server::RuntimeProbe& probe) {
  return server::sync_device(config, args.dry_run, false, probe);
}

Json build_emit_body(const cli::EmitArgs& args) {
  Json payload = Json::object();
  payload["role"] = "connector";
  payload["content"] = args.content;
  payload["source"] = server::kConnectorClientName;
  Json body = Json::object();
  body["event_type"] = args.event_type;
  body["payload"] = std::move(payload);
  // The status key is present even when no status was given; it then holds null.
  body["status"] = args.status ? Json(*args.status) : Json(nullptr);
  return body;
}

Result<void> run_emit_command(const config::ConnectorConfig& config, const cli::EmitArgs& args) {
  // This must come first: the server address and the token are dereferenced below without a check
  // of their own.
  TC_TRY(server::check_paired(config));
  server::HttpClient client;
  // Task 42 gives the path /api/coding/tasks/42/events.
  std::string url = server::rest_url(*config.server_url, "/api/coding/tasks/" + std::to_string(args.task_id) + "/events");
  TC_TRY(server::post_json_with_token(client, *config.token, url, build_emit_body(args)));
  write_stdout("emitted event to task " + std::to_string(args.task_id) + "\n");
  return {};
}

}  // namespace tc::app
