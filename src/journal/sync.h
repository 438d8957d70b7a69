// journal.sync after each connect, the replay of what is still pending, and
// the server's acknowledgements.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/error.h"
#include "common/json_fwd.h"
#include "journal/state.h"
#include "server/link.h"

namespace tc::journal {

// {"type":"journal.sync","events":[summaries],"command_acks":[summaries]}
Json build_journal_sync(const JournalState& state);

inline constexpr std::chrono::milliseconds kReplayPeriod{2000};

// One pass: re-queues every pending event as stored, then every pending
// command acknowledgement. An event queued on this connection is left alone
// while it waits in the queue and for `period` after it went out. Never
// fails; does nothing once the connection's send-failure flag is set.
void replay_journal(const server::ConnectorLink& link, JournalState& state, std::chrono::milliseconds period = kReplayPeriod);

// The replay thread's body: every `period`, opens the gate at its deadline
// when the server has not answered, then replays once the gate is open.
// Returns when `running` is found clear, which `stop` makes it look at at
// once instead of at the end of its sleep. First it reads what the start
// took unread from the journal's index files; what that finds pending goes
// out at once when the gate is already open.
void run_journal_replay_loop(const server::ConnectorLink& link, const std::atomic<bool>& running, JournalSyncGate& gate,
                             JournalState& state, std::chrono::milliseconds period = kReplayPeriod,
                             std::stop_token stop = {});

// The handlers of the connection loop (main thread) that touch only the
// journal. An error ends the connection. The loop takes the deferred form of
// handle_task_event_ack; the tests take this one, which writes the line at
// once.
[[nodiscard]] Result<void> handle_task_event_ack(JournalState& state, const Json& message);
// The same, but the acks.log line waits for flush_task_event_acks (or the
// next append to acks.log): during a stream the connection loop writes a
// turn's acknowledgements in one go.
[[nodiscard]] Result<void> handle_task_event_ack_deferred(JournalState& state, const Json& message);
[[nodiscard]] Result<void> flush_task_event_acks(const JournalState& state);
// A frame that is a plain task.event.ack (type, event id, task id and nothing
// else) handled as handle_task_event_ack_deferred handles its message,
// without building the document; none when the frame is anything else
// (nothing was done then).
[[nodiscard]] std::optional<Result<void>> quick_task_event_ack(JournalState& state, std::string_view frame);
[[nodiscard]] Result<void> handle_command_ack_ack(JournalState& state, const Json& message);

}  // namespace tc::journal
