// The payloads that runtime output becomes, and the progress record that
// follows a completed assistant message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_fwd.h"

namespace tc {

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

}  // namespace tc
