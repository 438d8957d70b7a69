// The payloads that runtime output becomes, and the progress record that
// follows a completed assistant message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tc::adapters {

// Content of a runtime payload is cut to this many characters.
inline constexpr std::size_t kRuntimeContentLimit = 4000;

// display_kind values.
inline constexpr const char* kKindAssistantDelta = "assistant_delta";
inline constexpr const char* kKindReasoning = "reasoning";
inline constexpr const char* kKindStatus = "status";
inline constexpr const char* kKindToolStarted = "tool_started";
inline constexpr const char* kKindToolFinished = "tool_finished";
inline constexpr const char* kKindCommandStarted = "command_started";
inline constexpr const char* kKindCommandFinished = "command_finished";
inline constexpr const char* kKindRuntimeEvent = "runtime_event";
inline constexpr const char* kKindError = "error";
inline constexpr const char* kKindRuntimeDiagnostic = "runtime_diagnostic";
inline constexpr const char* kKindTaskFinished = "task_finished";
inline constexpr const char* kKindPartialOutputSaved = "partial_output_saved";

// visibility values.
inline constexpr const char* kVisibilityMain = "main";
inline constexpr const char* kVisibilityCollapsed = "collapsed";
inline constexpr const char* kVisibilityHidden = "hidden";

// The members a connector payload begins with. Those given go out in this
// order after role "connector"; an unset one is left out.
struct PayloadHead {
  std::optional<std::string> content;
  std::string source;
  std::optional<std::string> runtime;
  std::optional<std::string> format;
  std::optional<std::string> diagnostic_status;
  std::optional<std::string> display_kind;
  std::optional<std::string> visibility;
  std::optional<std::string> title;
  std::optional<std::string> command_id;  // "connector_command_id"
};
Json connector_payload(const PayloadHead& head);

// The closing event of a run: {role, source, runtime, content, status,
// diagnostic_status, message (when given), display_kind, visibility, title}.
struct ClosingPayload {
  std::string runtime;  // also the source
  std::string content;
  bool succeeded = false;
  std::string diagnostic_status;
  std::optional<Json> message;
  std::string title;
};
Json closing_payload(const ClosingPayload& closing);

// The standard-error event of a CodeX CLI or Claude Code run: shown as an
// error when the run failed, else as a hidden diagnostic.
Json runtime_stderr_payload(const std::string& runtime, const std::string& display_name, const std::string& text,
                            const std::string& diagnostic_status, bool failed);

// The event of a standard-output line that was cut: how long the line was,
// how much of it was kept and how it began; the line itself is read as no
// record of the runtime's.
Json cut_line_payload(const std::string& source, std::string_view kept, std::uint64_t dropped);

// Nested values deeper than this are not searched for text, so that a line
// of nested brackets cannot exhaust the task thread's stack.
inline constexpr int kMaxTextDepth = 200;

// Where a runtime's line keeps its text: the members to look in, and the
// objects (by their "type") whose text is no answer.
struct TextMembers {
  std::span<const char* const> keys;
  bool (*skip_type)(std::string_view type);
};
// The non-empty strings of `value`, of its arrays and of the `keys` of its
// objects, depth first, in order; nothing deeper than kMaxTextDepth.
void collect_text(const Json& value, const TextMembers& members, std::vector<std::string>& out);

// The payload member that carries a runtime's whole answer to the writeback
// search; it is never journaled or sent.
inline constexpr std::string_view kActionSourceContent = "__tessaryn_action_source_content";
// The two names of the writeback action.
inline constexpr std::string_view kPublish = "publish_matter_writeback";
inline constexpr std::string_view kPublishAlt = "matter_writeback_publish";

// Adds the whole text as the hidden member when it may hold a writeback block.
Json attach_action_source_content(Json payload, std::string_view text);

// {role, content (cut), source, runtime, format "display", display_kind,
// visibility, title, raw_type}, in this order.
Json runtime_event_payload(std::string_view source, std::string_view runtime, std::string_view display_kind,
                           std::string_view visibility, std::string_view title, std::string_view content,
                           std::string_view raw_type);

// The first line that is not blank, not a fence and not only heading or list
// markers, without those markers, cut to 42 characters.
std::optional<std::string> title_from_text(std::string_view text);
// The words joined by single spaces, cut to 120 characters.
std::string summary_line(std::string_view text);

// The progress record of a stamped "assistant_delta" payload of raw type
// "item.completed" whose trimmed content gives a title; none otherwise.
std::optional<Json> assistant_progress_record(const Json& payload, const std::string& command_id);

}  // namespace tc::adapters
