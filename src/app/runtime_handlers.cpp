#include "app/runtime_handlers.h"

#include "app/runtime_command.h"
#include "common/json.h"
#include "common/log.h"
#include "common/trace.h"
#include "server/status_message.h"
#include "workspace/handlers.h"

namespace tc {

Result<void> handle_runtime_probe(const ConnectorConfig& config, const ConnectorLink& link, const Json& message,
                                  const RuntimeProbe& probe) {
  std::string request_id = json_string_at(message, "request_id").value_or("");
  return workspace::send_workspace_response(link, request_id, Result<Json>(probe(config)));
}

Result<void> handle_runtime_set(SharedConfig& config, const ConnectorLink& link, const Json& message,
                                const RuntimeProbe& probe) {
  std::string request_id = json_string_at(message, "request_id").value_or("");
  std::optional<std::string> provider = json_string_at(message, "provider");

  ConnectorConfig after;
  // Held for the whole switch, so that no other save slips in between the
  // switch's save and its undo.
  Result<Json> outcome = config.with_lock([&](ConnectorConfig& current) {
    std::string requested = runtime_switch_requested_detail(current, provider);
    write_connector_trace(request_id, "runtime_set_requested", requested);
    write_stderr_line("runtime switch requested: " + requested);
    Result<Json> switched = switch_runtime(config.path(), current, provider);
    after = current;
    return switched;
  });

  if (outcome) {
    std::string detail = runtime_switch_completed_detail(after, *outcome);
    write_connector_trace(request_id, "runtime_set_completed", detail);
    write_stderr_line("runtime switch completed: " + detail);
  } else {
    std::string detail = runtime_switch_failed_detail(provider, outcome.error());
    write_connector_trace(request_id, "runtime_set_failed", detail);
    write_stderr_line("runtime switch failed: " + detail);
  }
  TC_TRY(workspace::send_workspace_response(link, request_id, outcome));
  if (!outcome) return {};
  return ws_send_json(link, build_connector_status(after, probe));
}

}  // namespace tc
