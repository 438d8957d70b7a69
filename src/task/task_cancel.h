// task.cancel: stops one command of a task. The connection's loop only marks
// it; the kill, which may retry for a second, runs beside the loop.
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

struct MarkedCancel {
  std::int64_t task_id = 0;
  std::string command_id;
};

// The half that never waits: marks the command cancelled, fails the model
// calls its runtime still waits for (telling the server with one
// llm.cancel) and acknowledges "cancel_requested" (when the journal takes
// it). Fails on a malformed task_id or connector_command_id, before anything
// is done.
[[nodiscard]] Result<MarkedCancel> mark_task_cancel(const server::ConnectorLink& link, ConnectorState& state,
                                                    const Json& message);
// The half that may wait: kills the command's runtime process tree (up to
// three attempts, 500 ms apart), then records, reports and acknowledges
// what the kill achieved. Fails on a failed journal append.
[[nodiscard]] Result<void> finish_task_cancel(const server::ConnectorLink& link, ConnectorState& state,
                                              const MarkedCancel& cancel);
// Both halves in turn (the tests' form; the loop runs the halves apart).
[[nodiscard]] Result<void> handle_task_cancel(const server::ConnectorLink& link, ConnectorState& state, const Json& message);

// The outcome's task event payload (its event status is "cancelled", or
// "failed" when the kill could not be confirmed).
Json task_cancel_payload(const std::string& command_id, const CancelOutcome& outcome);

}  // namespace tc::task
