// Claude Code: its command line and environment, the mapping of its
// stream-json output lines to task event payloads, and what a line tells
// about the session and about failure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.h"

namespace tc::adapters {

// "bypassPermissions" for full access, "acceptEdits" for auto review, else none.
std::optional<std::string> claude_permission_mode(std::string_view permission);

// "--resume ID" when resuming, "-p PROMPT", the model, stream-json output,
// "--verbose", and the permission mode when there is one. A prompt too long
// for one argument is left out: print mode then reads it from standard input.
std::vector<std::string> claude_runtime_args(const std::optional<std::string>& session_id, const std::string& prompt,
                                             const std::string& model, std::string_view permission);
// The same with the prompt left out when `prompt_on_stdin`.
std::vector<std::string> claude_runtime_args(const std::optional<std::string>& session_id, const std::string& prompt,
                                             const std::string& model, std::string_view permission,
                                             bool prompt_on_stdin);
// True when the prompt goes on standard input rather than the command line.
bool claude_prompt_on_stdin(const std::string& prompt);

// The variables set on the child: base URL, key and model, then the
// runtime's env map, whose entries win, but for the base URL: the child gets
// the one the connector itself uses (a map entry ending in "/v1" would make
// the CLI ask for ".../v1/v1/messages").
std::map<std::string, std::string> claude_child_env(const std::string& base_url, const std::string& api_key,
                                                    const std::string& model,
                                                    const std::map<std::string, std::string>& env);

// "Claude Code runtime error".
std::string claude_runtime_error_text();
// The display text of a line's value.
std::optional<std::string> claude_event_text(const Json& value);
// Appends the texts of a value, skipping thinking and tool blocks.
void collect_claude_text(const Json& value, std::vector<std::string>& out);
// "API retry {attempt}/{max}[ status=N][ error=TEXT]".
std::string claude_retry_text(const Json& line);

// One non-blank output line as one payload (without connector_command_id).
Json map_claude_event(std::string_view line);

// The non-blank "session_id" of a line's object, untrimmed.
std::optional<std::string> claude_session_candidate(std::string_view line);
// The failure a line reports (a result with is_error true, an assistant
// message marked as an API error, or a type that names an error); empty when
// the line gives no reason of its own.
std::optional<std::string> claude_stream_failure(std::string_view line);
// What the run reports as its failure: the stream's reason, else the
// trimmed standard error, else `fallback`.
std::string claude_failure_text(const std::optional<std::string>& stream_failure, const std::string& stderr_text,
                                const std::string& fallback);

}  // namespace tc::adapters
