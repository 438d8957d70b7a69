// The outbox: how task events and command acknowledgements leave the
// connector. A record is journaled first; only then is it queued, unless the
// connection's send already failed; a queueing failure sets the connection's
// send-failure flag, and the call that set it says so once on standard error.
// What is journaled reaches the server at least once: now, or through replay.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "journal/state.h"
#include "server/link.h"

namespace tc::journal {

// The trace phases and the failure notice of one kind of record.
struct OutboxRoad {
  std::string_view journaled_phase;  // empty: no trace once journaled
  std::string_view queued_phase;
  std::string_view failure_notice;  // followed by the error's own message
  server::InFlight::Journal journal;  // whose ids the in-flight ids are
};

// task.event: "task_event_journaled", "task_event_queued_ws".
extern const OutboxRoad kTaskEventRoad;
// task.command.ack: "task_command_ack_queued_ws".
extern const OutboxRoad kCommandAckRoad;

struct OutboxPost {
  const std::filesystem::path& journal;
  std::string message;  // the compact JSON text queued
  // The journal's line when it differs from the message.
  std::optional<std::string> journal_line;
  SendTrace trace;      // its detail also goes into the journaled and queued traces
  // Set for a record that replay sends again (a task event, a command
  // acknowledgement): tracked in flight under its id.
  std::optional<std::string> in_flight_id;
  // elapsed_ms counts from here; unset: from the end of the journal append.
  std::optional<std::chrono::steady_clock::time_point> started;
};

// Journals, then queues. Fails only when the journal append fails, and then
// nothing is traced or queued.
[[nodiscard]] Result<void> outbox_post(const server::ConnectorLink& link, JournalState& state, const OutboxRoad& road, OutboxPost post);
// The same for several posts to one journal file: their lines in one write,
// then each traced and queued in order, `before_each(i)` running just before
// post i's traces. Fails only when that write fails: then nothing is traced or queued.
[[nodiscard]] Result<void> outbox_post_batch(const server::ConnectorLink& link, JournalState& state, const OutboxRoad& road,
                                             std::vector<OutboxPost> posts,
                                             const std::function<void(std::size_t)>& before_each);

// The queueing half, for records already journaled (replay too). Returns
// whether the message was queued: false when the connection's send had failed
// already, or fails now (the flag is set; the notice is written by the call
// that set it). The queued trace is written only when `road` has a phase and
// `trace` is given. A record claimed in flight under `in_flight_id` is
// released when it is not queued.
bool outbox_queue(const server::ConnectorLink& link, JournalState& state, const OutboxRoad& road, std::string message,
                  std::optional<SendTrace> trace, std::chrono::steady_clock::time_point started,
                  const std::optional<std::string>& in_flight_id = std::nullopt);

}  // namespace tc::journal
