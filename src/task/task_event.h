// task.event: numbered, journaled to "events.jsonl", then queued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_fwd.h"
#include "server/link.h"
#include "task/connector_state.h"

namespace tc {

// The payload member that carries a runtime's whole answer to the writeback
// search; it is never journaled or sent.
inline constexpr std::string_view kActionSourceContent = "__tessaryn_action_source_content";

// Journals the event, then queues it unless the connection's send-failure
// flag is set. Fails only when the journal append fails (nothing is queued).
[[nodiscard]] Result<void> emit_task_event(const ConnectorLink& link, ConnectorState& state, std::int64_t task_id,
                             const std::string& event_type, Json payload, const std::optional<std::string>& status);

// The object of the first accepted fenced "publish_matter_writeback" block.
std::optional<Json> extract_writeback_action(std::string_view text);

// A connector failure before the runtime ran: event type "run", status "failed".
// `provider_in_force` is the effective provider of the task's runtime settings.
[[nodiscard]] Result<void> emit_task_failure_event(const std::string& provider_in_force, const ConnectorLink& link,
                                     ConnectorState& state, std::int64_t task_id, const std::string& command_id,
                                     const std::string& failure_kind, const std::string& title,
                                     const std::string& message);

// Adds the whole text as the hidden member when it may hold a writeback block.
Json attach_action_source_content(Json payload, std::string_view text);

}  // namespace tc
