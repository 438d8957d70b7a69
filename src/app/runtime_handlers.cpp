/*
 * Answers a runtime probe by running the supplied probe on the given configuration, and a runtime
 * switch in stages that take the configuration lock only for short steps. A switch stages the new
 * settings unlocked, stores them under the lock, probes a copy unlocked, then locks again to keep
 * or undo them. Failures from any stage meet in one outcome, which drives the trace, the log line
 * and the reply.
 */
#include "app/runtime_handlers.h"

#include "app/runtime_command.h"
#include "common/json.h"
#include "common/log.h"
#include "common/trace.h"
#include "runtime/adapters/runtime_status.h"
#include "server/status_message.h"
#include "workspace/handlers.h"

namespace tc::app {

Result<void> handle_runtime_probe(const config::ConnectorConfig& config, const server::ConnectorLink& link, const Json& message,
                                  const server::RuntimeProbe& probe) {
  std::string request_id = json_string_at(message, "request_id").value_or("");
  return workspace::send_workspace_response(link, request_id, Result<Json>(probe(config)));
}

Result<void> handle_runtime_set(config::SharedConfig& config, const server::ConnectorLink& link, const Json& message,
                                const server::RuntimeProbe& probe) {
  std::string request_id = json_string_at(message, "request_id").value_or("");
  std::optional<std::string> provider = json_string_at(message, "provider");

  // Copy taken under the lock, so the probe and the status message can read the configuration
  // after the lock is released.
  config::ConnectorConfig after;
  config.with_lock([&](config::ConnectorConfig& current) {
    std::string requested = runtime_switch_requested_detail(current, provider);
    write_connector_trace(request_id, "runtime_set_requested", requested);
    write_stderr_line("runtime switch requested: " + requested);
  });
  // Found, probed and judged without the lock: a runtime's --version may take
  // up to its time-out, and every reader of the configuration would wait for
  // it. Switches run one at a time, so nothing but the switch itself changes
  // the runtime settings meanwhile.
  Result<StagedRuntime> staged = stage_runtime_switch(provider);
  // If staging failed, the lock is not taken here and the configuration stays as it was; the
  // staging error is passed on.
  Result<config::RuntimeConfig> begun = staged ? config.with_lock([&](config::ConnectorConfig& current) {
    Result<config::RuntimeConfig> previous = begin_runtime_switch(config.path(), current, std::move(*staged));
    after = current;
    return previous;
  })
                                       : Result<config::RuntimeConfig>(fail(std::move(staged).error()));
  // Placeholder only: both branches below overwrite it.
  Result<Json> outcome = fail("runtime switch not started");
  if (begun) {
    Json status = adapters::probe_runtime(after);
    // The copy is refreshed after settling, since a runtime that is not ready has its previous
    // settings put back.
    outcome = config.with_lock([&](config::ConnectorConfig& current) {
      Result<Json> settled = finish_runtime_switch(config.path(), current, std::move(*begun), std::move(status));
      after = current;
      return settled;
    });
  } else {
    outcome = fail(std::move(begun).error());
  }

  if (outcome) {
    std::string detail = runtime_switch_completed_detail(after, *outcome);
    write_connector_trace(request_id, "runtime_set_completed", detail);
    write_stderr_line("runtime switch completed: " + detail);
  } else {
    std::string detail = runtime_switch_failed_detail(provider, outcome.error());
    write_connector_trace(request_id, "runtime_set_failed", detail);
    write_stderr_line("runtime switch failed: " + detail);
  }
  // The reply is queued before the status message. A failed switch is reported in the reply, so
  // the handler itself still returns success.
  TC_TRY(workspace::send_workspace_response(link, request_id, outcome));
  if (!outcome) return {};
  return server::ws_send_json(link, server::build_connector_status(after, probe));
}

}  // namespace tc::app
