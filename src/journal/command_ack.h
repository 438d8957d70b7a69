// Command acknowledgements: journaled first, then queued as task.command.ack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json_fwd.h"
#include "journal/state.h"
#include "server/link.h"

namespace tc::journal {

// Journals a new acknowledgement (new ack id) and queues it. Fails only when
// the journal append fails, and then nothing is queued.
[[nodiscard]] Result<void> record_command_ack(const server::ConnectorLink& link, JournalState& state, std::int64_t task_id,
                                const std::string& connector_command_id, const std::string& status,
                                const std::optional<std::string>& reason = std::nullopt);

// Queues a new acknowledgement (new ack id) without journaling it: for the
// answer the server must get even when the journal cannot be written. It is
// never replayed.
void send_unjournaled_command_ack(const server::ConnectorLink& link, JournalState& state, std::int64_t task_id,
                                  const std::string& connector_command_id, const std::string& status,
                                  const std::optional<std::string>& reason);

// Queues an acknowledgement message unchanged, with its trace. Never fails:
// after a failed send the connection's flag is set and later calls only drop.
// Replay passes the id it claimed in flight, released when it is not queued.
void send_command_ack(const server::ConnectorLink& link, JournalState& state, Json message,
                      const std::string& connector_command_id, const std::string& status,
                      const std::optional<std::string>& in_flight_id = std::nullopt);

}  // namespace tc::journal
