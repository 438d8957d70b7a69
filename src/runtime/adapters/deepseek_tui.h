// DeepSeek-TUI: its command line and environment, what its stream-json lines
// become, and the partial output an interrupted run leaves for the next turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "runtime/adapters/run_sink.h"

namespace tc {

inline constexpr const char* kStreamIdleTimeoutEnv = "DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS";

// One output line as the payload of a task event; nothing for "done",
// "session_capture" and lines that are not JSON.
std::optional<Json> map_deepseek_event(std::string_view line);
// The same for a line already parsed.
std::optional<Json> map_deepseek_value(const Json& line);

// "exec --auto [--resume ID] --output-format stream-json --prompt PROMPT".
std::vector<std::string> deepseek_tui_args(const std::string& prompt, const std::optional<std::string>& resume_id);

// The variable's value: "+"? digits, at most 3600; 900 for anything else.
std::uint64_t stream_idle_timeout_secs(const std::optional<std::string>& value);

// What a run takes from its output besides the events.
struct DeepseekOutputState {
  std::optional<std::string> session_id;        // the first non-blank one, unchanged
  std::optional<std::string> reported_failure;  // the first failure the runtime reported
  std::string partial_output;                   // the "content" texts, at most 24000 characters
  std::size_t partial_chars = 0;

  // Looks at one parsed line (top level and `meta` only).
  void observe(const Json& line);
  // Appends a "content" text; 24001 characters or more keep the last 12000.
  void keep_partial(std::string_view piece);
};

// Sends the kept output with a prompt that continues it, unless it is blank.
// Event type "run", no status.
Result<void> save_partial_output(RunSink& sink, const std::string& command_id, const std::optional<std::string>& session_id,
                                 std::string_view kept_output, std::string_view reason);

}  // namespace tc
