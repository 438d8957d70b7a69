// What outlives a killed connector, and how its next start ends it: every
// runtime's tag, pid and start time go to "runtime-processes.jsonl" in the
// reliability folder while it runs, and each command leaves its status in
// "commands.jsonl". At start, before the first connection, what an earlier
// process recorded as still running is ended: the trees it left are killed
// (by tag, and the runtime's pid only when its start time still matches, so
// a reused pid is never hit), and its commands are closed as failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "runtime/adapters/provider.h"
#include "server/link.h"
#include "task/connector_state.h"

namespace tc::task {

Result<void> record_runtime_started(const std::filesystem::path& records, const std::string& tag, std::uint32_t pid);
Result<void> record_runtime_ended(const std::filesystem::path& records, const std::string& tag);

// Kills what the records show as still running and removes the file; the
// number of runs whose trees were looked for.
std::size_t end_recorded_runtimes(const std::filesystem::path& records);

// Why a command that did not end on its own was closed: the text of its
// "failed" event and the reason of its "failed" acknowledgement.
struct ClosingNotice {
  std::string diagnostic_status;
  std::string title;
  std::string content;
  std::string reason;
};
// The connector stopped (a stop signal, or killed and started again).
ClosingNotice connector_stopped_notice();
// Its journal could not be written; `cause` is the journal's error.
ClosingNotice journal_failed_notice(const std::string& cause);
// Anything else that ended a start before its answer; `cause` is the error.
ClosingNotice start_failed_notice(const std::string& cause);

// Status "failed", a "failed" event with the notice's text and a "failed"
// acknowledgement with its reason, all journaled, so replay delivers them.
Result<void> close_command(const server::ConnectorLink& link, ConnectorState& state, const adapters::RuntimeProvider& in_force,
                           std::int64_t task_id, const std::string& command_id, const ClosingNotice& notice);

// Closes each with journal_failed_notice and its cause, in order, until one
// cannot be written; those not closed are given back for the next try. The
// number closed.
std::size_t close_unsettled_commands(const server::ConnectorLink& link, ConnectorState& state,
                                     const adapters::RuntimeProvider& in_force, std::vector<UnsettledCommand> commands);

// Every command whose last status is "running" (none runs any more in this
// process) is closed with the notice; the number closed.
Result<std::size_t> close_interrupted_commands(const server::ConnectorLink& link, ConnectorState& state,
                                               const adapters::RuntimeProvider& in_force,
                                               const ClosingNotice& notice = connector_stopped_notice());

}  // namespace tc::task
