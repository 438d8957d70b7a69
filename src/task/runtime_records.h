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
#include "server/link.h"
#include "task/connector_state.h"

namespace tc::task {

std::filesystem::path runtime_records_path(const std::filesystem::path& reliability_dir);

Result<void> record_runtime_started(const std::filesystem::path& records, const std::string& tag, std::uint32_t pid);
Result<void> record_runtime_ended(const std::filesystem::path& records, const std::string& tag);

// Kills what the records show as still running and removes the file; the
// number of runs whose trees were looked for.
std::size_t end_recorded_runtimes(const std::filesystem::path& records);

// Every command whose last status is "running" (none runs yet in this
// process) gets status "failed", a "failed" event saying the connector
// stopped while it ran, and a "failed" acknowledgement with the reason
// "connector_stopped"; all journaled, so replay delivers them. The number closed.
Result<std::size_t> close_interrupted_commands(const server::ConnectorLink& link, ConnectorState& state,
                                               const std::string& provider_in_force);

}  // namespace tc::task
