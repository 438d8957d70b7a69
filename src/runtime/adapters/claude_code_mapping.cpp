/*
 * Turns each stream-json line of Claude Code into a task event payload, and reads the session id
 * and the failure out of the same lines. The mapping and the failure check parse a line
 * independently but share the helpers that find its text, so an error shown to the user and the
 * reason the run reports come from the same fields. No state is kept between lines; the caller
 * decides which session id or failure counts. Text that is blank is treated as absent throughout,
 * so that the next source gets its turn.
 */
#include <cstdint>

#include "common/json.h"
#include "common/unicode.h"
#include "runtime/adapters/claude_code.h"
#include "runtime/adapters/payloads.h"

namespace tc::adapters {
namespace {

constexpr const char* kClaude = "claude-code";

std::optional<std::string> joined_text(const Json& value) {
  std::vector<std::string> parts;
  collect_claude_text(value, parts);
  std::string joined;
  // The parts are joined with nothing between them, and blankness is judged on the whole, so a
  // blank part between two words survives.
  for (const auto& part : parts) joined += part;
  if (is_blank(joined)) return std::nullopt;
  return joined;
}

// A non-negative JSON integer in decimal.
std::optional<std::string> non_negative(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read first, as one above the signed 64-bit maximum would not fit the read
  // below.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return std::to_string(v);
}

Json claude_payload(const char* kind, const char* visibility, const char* title, const std::string& content,
                    const std::string& raw_type) {
  return runtime_event_payload(kClaude, kClaude, kind, visibility, title, content, raw_type);
}

// The reasons a failed result lists under "errors" (a failed resume puts
// "No conversation found ..." there), one per line.
std::optional<std::string> listed_errors(const Json& value) {
  auto it = value.find("errors");
  if (it == value.end() || !it->is_array()) return std::nullopt;
  std::string joined;
  for (const auto& e : *it) {
    std::optional<std::string> text = e.is_string() ? std::optional<std::string>(e.get<std::string>())
                                                    : e.is_object() ? json_string_at(e, "message") : std::nullopt;
    // An entry that is neither a string nor an object with a message is passed over, and adds no
    // empty line.
    if (!text || is_blank(*text)) continue;
    if (!joined.empty()) joined += "\n";
    joined += *text;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// An assistant message the CLI made from an API error: "error" holds a code
// such as "server_error", the message content the text worth showing.
std::optional<std::string> api_error_code(const Json& value) {
  auto code = json_string_at(value, "error");
  if (!code || is_blank(*code)) return std::nullopt;
  return code;
}

// Prefers the message's readable text to the bare code. When api_error_code finds a code this
// returns a value, and map_claude_event relies on that when it dereferences the result.
std::optional<std::string> api_error_text(const Json& value) {
  if (auto message = value.find("message"); message != value.end())
    if (auto text = joined_text(*message)) return text;
  return api_error_code(value);
}

Json error_payload(const Json& value, const std::string& raw_type) {
  // The line's own text wins, then its "errors" list, then the fixed text, so an error event is
  // never without content.
  std::optional<std::string> text = claude_event_text(value);
  if (!text) text = listed_errors(value);
  return claude_payload("error", "main", "Claude Code execution failed", text.value_or(claude_runtime_error_text()),
                        raw_type);
}

// A line with text becomes a visible part of the answer; one without, such as a message that holds
// only tool calls, becomes a hidden event under `empty_title`.
Json answer_payload(const Json& value, const std::string& raw_type, const char* empty_title) {
  if (auto text = claude_event_text(value)) {
    Json payload = claude_payload("assistant_delta", "main", "Claude Code", *text, raw_type);
    return attach_action_source_content(std::move(payload), *text);
  }
  return claude_payload("runtime_event", "hidden", empty_title, "", raw_type);
}

// Only the JSON value true; "true" or 1 do not count.
bool is_error_true(const Json& value) {
  auto it = value.find("is_error");
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string claude_runtime_error_text() { return "Claude Code runtime error"; }

void collect_claude_text(const Json& value, std::vector<std::string>& out) {
  // Thinking and tool traffic are no part of the answer.
  static constexpr const char* kKeys[] = {"text", "content", "message"};
  auto skip = [](std::string_view type) { return type == "thinking" || type == "tool_use" || type == "tool_result"; };
  collect_text(value, {kKeys, skip}, out);
}

std::optional<std::string> claude_event_text(const Json& value) {
  if (value.is_object()) {
    // The order decides when several keys hold text: with both "result" and "message" as strings,
    // "result" is taken. Blank strings are passed over.
    for (const char* key : {"result", "delta", "text", "content", "message", "error"}) {
      auto text = json_string_at(value, key);
      if (text && !is_blank(*text)) return text;
    }
    if (auto message = value.find("message"); message != value.end())
      if (auto text = joined_text(*message)) return text;
    // Once "content" exists its answer is final, even when it holds no text; the whole value is
    // not searched after that.
    if (auto content = value.find("content"); content != value.end()) return joined_text(*content);
  }
  return joined_text(value);
}

std::string claude_retry_text(const Json& line) {
  // A missing or negative number shows as "?": attempt 2 without a maximum reads "API retry 2/?".
  std::string text = "API retry " + non_negative(line, "attempt").value_or("?") + "/" +
                     non_negative(line, "max_retries").value_or("?");
  if (auto status = non_negative(line, "error_status")) text += " status=" + *status;
  if (auto error = json_string_at(line, "error"); error && !error->empty()) text += " error=" + *error;
  return text;
}

Json map_claude_event(std::string_view line) {
  auto parsed = parse_json(line);
  // A line that is not JSON is shown as it came, as part of the answer, so plain output is not
  // lost.
  if (!parsed) return claude_payload("assistant_delta", "main", "Claude Code", std::string(line), "text");
  const Json& value = *parsed;
  const std::string kind = json_string_at(value, "type").value_or("unknown");

  if (kind == "assistant") {
    // Tested before the answer path, which would show the error's text as if the assistant had
    // said it.
    if (api_error_code(value))
      return claude_payload("error", "main", "Claude Code execution failed", *api_error_text(value), kind);
    return answer_payload(value, kind, "Claude Code runtime event");
  }
  if (kind == "system") {
    if (json_string_at(value, "subtype") == std::optional<std::string>("api_retry"))
      return claude_payload("runtime_event", "collapsed", "Claude Code API retry", claude_retry_text(value), kind);
    auto session = json_string_at(value, "session_id");
    return claude_payload("runtime_event", "hidden", "Claude Code runtime event",
                          session ? "session_id=" + *session : std::string(), kind);
  }
  if (kind == "result") {
    if (is_error_true(value)) return error_payload(value, kind);
    return answer_payload(value, kind, "Claude Code result");
  }
  // Catches error types by name in any case, such as "Stream_Error"; the kinds handled above never
  // get here.
  if (ascii_lower(kind).find("error") != std::string::npos) return error_payload(value, kind);
  return claude_payload("runtime_event", "hidden", "Claude Code runtime event", "", kind);
}

std::optional<std::string> claude_session_candidate(std::string_view line) {
  auto value = parse_json(line);
  if (!value) return std::nullopt;
  auto session = json_string_at(*value, "session_id");
  if (!session || is_blank(*session)) return std::nullopt;
  return session;
}

// Whether a value is returned matters as much as its text: an empty string still means the line
// reported a failure, and run_claude_code fails the run on it. No value means the line is no
// failure.
std::optional<std::string> claude_stream_failure(std::string_view line) {
  auto value = parse_json(line);
  if (!value || !value->is_object()) return std::nullopt;
  if (is_error_true(*value)) {
    if (auto text = claude_event_text(*value)) return text;
    if (auto errors = listed_errors(*value)) return errors;
    if (auto error = json_string_at(*value, "error")) return error;
    // The failure has no reason of its own; claude_failure_text then turns to standard error or
    // the fallback.
    return std::string();
  }
  const std::string raw_type = json_string_at(*value, "type").value_or("");
  if (raw_type == "assistant") {
    if (api_error_code(*value)) return api_error_text(*value);
    // An ordinary assistant message is no failure, whatever its text says.
    return std::nullopt;
  }
  if (ascii_lower(raw_type).find("error") != std::string::npos) return claude_event_text(*value).value_or("");
  return std::nullopt;
}

std::string claude_failure_text(const std::optional<std::string>& stream_failure, const std::string& stderr_text,
                                const std::string& fallback) {
  // An empty reason from the stream is passed over here, so a failure without words still gets a
  // useful text.
  if (stream_failure && !is_blank(*stream_failure)) return *stream_failure;
  if (!is_blank(stderr_text)) return std::string(trim_unicode(stderr_text));
  return fallback;
}

}  // namespace tc::adapters
