// The rules and texts every runtime adapter shares: event types and
// statuses, the child's working folder, which session id and permission a
// run takes, exit and start-failure texts, and payloads stamped with the
// command id. The run itself is in run_skeleton.h, its child in
// runtime_child.h, its pipes in line_reader.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "platform/process.h"
#include "runtime/adapters/run_inputs.h"
#include "runtime/adapters/run_sink.h"

namespace tc::adapters {

inline constexpr std::string_view kTaskCancelledByUser = "task cancelled by user";

// Event types and statuses of runtime task events.
inline constexpr const char* kEventTypeRun = "run";
inline constexpr const char* kEventTypeProgress = "progress";
inline constexpr const char* kStatusRunning = "running";  // output payloads, standard-error events
inline constexpr const char* kStatusActive = "active";    // closing event of a successful run
inline constexpr const char* kStatusFailed = "failed";    // closing event of a failed run

// The folder given to a child: "\\?\UNC\" becomes "\\", "\\?\" is dropped.
std::string strip_verbatim_prefix(std::string_view folder);

// A session id that can go on a runtime's command line: not blank, no leading
// "-", no white space or control characters anywhere.
bool usable_session_id(std::string_view id);

// The permission the run uses: the task's override when it is a valid mode,
// else the permission in force.
std::string run_permission(const config::RuntimeConfig& runtime, const std::optional<std::string>& override_text);
// The request's resume session id when it is usable, else none.
std::optional<std::string> resume_session_id(const std::optional<RuntimeSession>& session);

using platform::exit_code_text;
// False only for an exit with code 0: a death by signal counts as failed.
bool runtime_exit_failed(const platform::ExitStatus& status);

// The errors of a failed start, over the start error.
Error context_spawn_deepseek_tui(Error start_error, std::string_view cwd);
Error context_spawn_codex(Error start_error, std::string_view command_display, std::string_view cwd);
Error context_spawn_claude_code(Error start_error, std::string_view command_display, std::string_view cwd);

// Sets "connector_command_id" on an object payload (a new key goes last, an
// existing one keeps its place); other values pass unchanged.
Json stamp_command_id(Json payload, const std::string& command_id);

enum class EmitOutcome { Emitted, Cancelled };

// One output payload (the sink stamps it), optionally followed by its progress record,
// cancellation tested right before the emission ("run", "running"), then the
// record ("progress", no status). Fails only when the journal append fails.
[[nodiscard]] Result<EmitOutcome> emit_output_payload(RunSink& sink, const std::string& command_id, Json payload,
                                        bool with_progress_record);

}  // namespace tc::adapters
