// task.event: numbered, journaled to "events.jsonl", then queued.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "runtime/adapters/payloads.h"
#include "runtime/adapters/provider.h"
#include "journal/outbox.h"
#include "server/link.h"
#include "task/connector_state.h"

namespace tc::task {

// Journals the event, then queues it unless the connection's send-failure
// flag is set. Fails only when the journal append fails (nothing is queued).
[[nodiscard]] Result<void> emit_task_event(const server::ConnectorLink& link, ConnectorState& state, std::int64_t task_id,
                             const std::string& event_type, Json payload, const std::optional<std::string>& status);

// The event numbered and serialised, not yet journaled: for emit_task_events.
[[nodiscard]] Result<journal::OutboxPost> prepare_task_event(ConnectorState& state, std::int64_t task_id,
                                                    const std::string& event_type, Json payload,
                                                    const std::optional<std::string>& status);
// Prepared events journaled in one write, then each queued as emit_task_event
// does (see outbox_post_batch).
[[nodiscard]] Result<void> emit_task_events(const server::ConnectorLink& link, ConnectorState& state,
                                            std::vector<journal::OutboxPost> posts,
                                            const std::function<void(std::size_t)>& before_each);
// The object of the first accepted fenced "publish_matter_writeback" block.
std::optional<Json> extract_writeback_action(std::string_view text);

// A "run" event of one command: its payload goes out with the command id, in
// place when it has one, else last.
[[nodiscard]] Result<void> emit_command_event(const server::ConnectorLink& link, ConnectorState& state, std::int64_t task_id,
                                              const std::string& command_id, Json payload,
                                              const std::optional<std::string>& status);

// A connector failure before the runtime ran: event type "run", status "failed".
// `in_force` is the runtime of the task's settings; its text is what the event names.
[[nodiscard]] Result<void> emit_task_failure_event(const adapters::RuntimeProvider& in_force, const server::ConnectorLink& link,
                                     ConnectorState& state, std::int64_t task_id, const std::string& command_id,
                                     const std::string& failure_kind, const std::string& title,
                                     const std::string& message);

}  // namespace tc::task
