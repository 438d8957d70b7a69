// CodeX CLI: the options chosen from its help text, the runtime arguments,
// the mapping of its JSON output lines to task event payloads, and the
// session (thread) id it reports.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"

namespace tc::adapters {

// Approval and sandbox values of a permission (trimmed, A-Z folded).
struct CodexPermissionClass {
  bool full_access = false;
  std::string approval;  // "never" or "on-request"
  std::string sandbox;   // "danger-full-access" or "workspace-write"
};
CodexPermissionClass codex_permission_class(std::string_view permission);

// Appends the options that `help` offers for `permission`; nothing for an empty help text.
// An approval or sandbox option the help lacks goes as "-c key=\"value\"" when
// the help offers configuration overrides, so every turn keeps its permission.
void codex_args(std::vector<std::string>& args, std::string_view help, std::string_view permission);

// Runs the CLI with `words` and returns its output followed by its error
// output (valid UTF-8); nullopt when it could not start.
using CodexHelpProbe = std::function<Result<std::optional<std::string>>(const std::vector<std::string>& words)>;

struct CodexArgsInput {
  std::string mode;                       // RuntimeConfig.mode
  std::string permission;                 // in force for this run
  std::optional<std::string> session_id;  // to resume
  std::vector<std::string> config_args;   // RuntimeConfig.args
  std::vector<std::string> image_paths;   // image attachments, in request order
};

// The arguments after the launch plan's prefix: "exec" and the probed
// options in exec mode, the resume form when one is offered, the configured
// arguments, "--image" per image, then "--" and "-" (the prompt comes on stdin).
// Fails only when a probe fails (a probe that timed out).
[[nodiscard]] Result<std::vector<std::string>> codex_runtime_args(const CodexArgsInput& input, const CodexHelpProbe& probe);

// The probe of the discovered program itself (no launch plan, no env map,
// empty stdin), bounded like the version runs. A probe that outlives the
// limit is killed and fails with a "timed out" text.
[[nodiscard]] Result<std::optional<std::string>> probe_codex_help(const std::string& program, const std::vector<std::string>& words);

// The display text of an event: the first non-empty string under the text
// keys, searched down through "msg", "item", "payload" and "data".
std::optional<std::string> codex_event_text(const Json& value);
// The joined texts of an item's content (or of the item), none when blank.
std::optional<std::string> event_content_text(const Json& item);
// Appends the texts of a value, skipping reasoning parts.
void collect_codex_text(const Json& value, std::vector<std::string>& out);

// The whole report of a finished command: command, exit code, output summary.
std::string codex_command_report(const Json& item);
// Output that is binary or mostly control characters.
bool codex_output_is_not_text(std::string_view trimmed_output);

// One non-blank output line as one payload (without connector_command_id).
Json map_codex_event(std::string_view line);

// The session id a line carries: "thread_id" of a "thread.started" event,
// else "session_id", else "thread_id"; none when blank or not JSON.
std::optional<std::string> codex_session_candidate(std::string_view line);

}  // namespace tc::adapters
