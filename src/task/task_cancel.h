// task.cancel: stops one command of a task on the connection's main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json_fwd.h"
#include "server/link.h"
#include "task/command_registry.h"
#include "task/connector_state.h"

namespace tc::task {

// Marks the command cancelled and kills its runtime process tree, fails the
// model calls its runtime still waits for (telling the server with one
// llm.cancel), acknowledges "cancel_requested", then records, reports and
// acknowledges what the kill achieved. Fails on a malformed task_id or
// connector_command_id (before anything is done) or a failed journal append.
[[nodiscard]] Result<void> handle_task_cancel(const server::ConnectorLink& link, ConnectorState& state, const Json& message);

// The outcome's task event payload (its event status is "cancelled", or
// "failed" when the kill could not be confirmed).
Json task_cancel_payload(const std::string& command_id, const CancelOutcome& outcome);

}  // namespace tc::task
