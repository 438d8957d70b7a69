/*
 * Handles JSON output lines in two independent ways. map_deepseek_event and map_deepseek_value
 * turn a line into a display payload without keeping anything, while DeepseekOutputState::observe
 * folds lines, in order, into a session id, the latest error, the terminal status and a bounded
 * tail of the content. failure_reason and reported_failure only read that state, so they reflect
 * the lines observed so far. save_partial_output emits kept text as an event of its own for a
 * later continuation.
 */
#include "common/text.h"
#include "common/unicode.h"
#include "runtime/adapters/deepseek_tui.h"
#include "runtime/adapters/payloads.h"
#include "common/utf8.h"
#include "runtime/adapters/run_contract.h"

namespace tc::adapters {
namespace {

// Trimming starts above 24000 characters and cuts back to 12000, so the costly erase at the front
// happens once in many pieces, not at every one.
constexpr std::size_t kPartialHighWater = 24000;
constexpr std::size_t kPartialKeep = 12000;

Json base_payload(std::string content, const char* source, const char* format, const char* kind,
                  const char* visibility, const char* title) {
  return connector_payload({.content = std::move(content),
                            .source = source,
                            .format = format,
                            .display_kind = kind,
                            .visibility = visibility,
                            .title = title});
}

// Anything but an object has no type. An empty optional equals none of the names compared by the
// callers, so such a line ends in their default path.
std::optional<std::string> line_type(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  return json_string_at(line, "type");
}

// The text at `key` cut as content is, or null.
Json cut_string_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return truncate_chars(it->get_ref<const std::string&>(), kRuntimeContentLimit);
  return nullptr;
}

std::optional<std::string> non_blank_string(const Json& object, const char* key) {
  auto text = json_string_at(object, key);
  if (text && !is_blank(*text)) return text;
  return std::nullopt;
}

// The byte offset where the last `keep` characters begin.
std::size_t offset_of_last_chars(std::string_view text, std::size_t total, std::size_t keep) {
  // Needs total to be the character count of text and at least keep, since the subtraction is
  // unsigned and would wrap.
  std::size_t skip = total - keep;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // Continuation bytes are stepped over, so the cut never lands inside a character. For "aéb"
    // with total 3 and keep 2, 'a' uses up the one skip and the loop stops at offset 1, where "é"
    // begins.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (skip == 0) break;
    --skip;
  }
  return i;
}

}  // namespace

// Returns nullopt for lines that have nothing to show; a session capture matters only to observe.
// Unknown types still give a hidden payload.
std::optional<Json> map_deepseek_value(const Json& line) {
  const auto type = line_type(line);
  if (type == "done" || type == "session_capture") return std::nullopt;
  if (type == "content") {
    std::string text = json_string_at(line, "content").value_or("");
    return base_payload(truncate_chars(text, kRuntimeContentLimit), "deepseek-tui", "content", kKindAssistantDelta,
                        kVisibilityMain, "DeepSeek-TUI");
  }
  if (type == "error") {
    std::string text = json_string_at(line, "error").value_or("DeepSeek runtime error");
    return base_payload(truncate_chars(text, kRuntimeContentLimit), "deepseek-tui", "error", kKindError,
                        kVisibilityMain, "本地执行失败");
  }
  if (type == "metadata") {
    auto it = line.find("meta");
    const Json meta = it == line.end() ? Json(nullptr) : *it;
    Json payload = base_payload(truncate_chars(dump_compact(meta), kRuntimeContentLimit), "deepseek-tui-metadata",
                                "metadata", kKindRuntimeEvent, kVisibilityCollapsed, "本地执行摘要");
    // Both keys are written in every metadata payload, as null when there is no text, so readers
    // can rely on their presence.
    Json status = nullptr, message = nullptr;
    if (meta.is_object()) {
      status = cut_string_or_null(meta, "status");
      // A present `error` decides alone, even when it is not text.
      message = meta.contains("error") ? cut_string_or_null(meta, "error") : cut_string_or_null(meta, "message");
    }
    payload["status"] = std::move(status);
    payload["message"] = std::move(message);
    return payload;
  }
  return base_payload("", "deepseek-tui", "stream-json", kKindRuntimeEvent, kVisibilityHidden,
                      "DeepSeek-TUI runtime event");
}

std::optional<Json> map_deepseek_event(std::string_view line) {
  auto value = parse_json(line);
  // A line that is not JSON is dropped here, not shown as text.
  if (!value) return std::nullopt;
  return map_deepseek_value(*value);
}

// Call it for each line in output order: the first session id is kept, whereas errors and terminal
// statuses are replaced by later ones.
void DeepseekOutputState::observe(const Json& line) {
  const auto type = line_type(line);
  if (!type) return;
  const Json* meta = nullptr;
  if (*type == "metadata") {
    auto it = line.find("meta");
    // Metadata whose "meta" is not an object leaves meta null and is ignored below.
    if (it != line.end() && it->is_object()) meta = &*it;
  }

  if (!session_id) {
    // A blank id is not stored, so a later line can still provide one.
    if (meta) session_id = non_blank_string(*meta, "session_id");
    if (*type == "session_capture") session_id = non_blank_string(line, "content");
  }

  // Both reasons go into a failure's content: cut as content is.
  if (*type == "error")
    last_error = truncate_chars(non_blank_string(line, "error").value_or("DeepSeek runtime error"), kRuntimeContentLimit);
  if (meta) {
    auto status = json_string_at(*meta, "status");
    // The runtime itself says "interrupted" for a turn it did not finish.
    if (status == "completed" || status == "cancelled" || status == "canceled" || status == "failed" ||
        status == "interrupted") {
      // Only the listed statuses end a turn; another value leaves the stored pair alone. Status
      // and message are replaced together, so an old message never stays beside a new status.
      terminal_status = status;
      // A present `error` decides alone, even when it is not text.
      terminal_message = meta->contains("error") ? non_blank_string(*meta, "error") : non_blank_string(*meta, "message");
      if (terminal_message) terminal_message = truncate_chars(*terminal_message, kRuntimeContentLimit);
    }
  }

  if (*type == "content") {
    auto piece = json_string_at(line, "content");
    if (piece && !piece->empty()) keep_partial(*piece);
  }
}

// The terminal message is preferred for a turn that did not complete. Otherwise the last error is
// returned, even after "completed", so this alone does not tell whether the turn failed.
std::optional<std::string> DeepseekOutputState::failure_reason() const {
  if (terminal_status && *terminal_status != "completed" && terminal_message) return terminal_message;
  return last_error;
}

// Decides whether the output reported a failure. "completed" overrules an earlier error line,
// while "failed" with no message and no error still returns the word "failed".
std::optional<std::string> DeepseekOutputState::reported_failure() const {
  if (!terminal_status) return last_error;
  if (*terminal_status == "completed") return std::nullopt;
  return failure_reason().value_or(*terminal_status);
}

// For example, exit text "code 1" with reason "bad model" gives "deepseek-tui exited with code 1:
// bad model".
std::string deepseek_exit_failure(const std::string& exit_text, std::optional<int> code,
                                  const std::optional<std::string>& reason) {
  std::string text = "deepseek-tui exited with " + exit_text;
  if (code == 75) text += ", a network or time-out failure";
  if (reason) text += ": " + *reason;
  return text;
}

// Text and character count must change together, because the cut is computed from the count. With
// 23990 characters kept, a piece of 20 makes 24010, so the first 12010 are erased and 12000
// remain.
void DeepseekOutputState::keep_partial(std::string_view piece) {
  partial_output += piece;
  partial_chars += count_chars(piece);
  if (partial_chars > kPartialHighWater) {
    partial_output.erase(0, offset_of_last_chars(partial_output, partial_chars, kPartialKeep));
    partial_chars = kPartialKeep;
  }
}

Result<void> save_partial_output(RunSink& sink, const std::optional<std::string>& session_id,
                                 std::string_view kept_output, std::string_view reason) {
  // Blank output counts as success without an event, as there is nothing to continue from.
  if (is_blank(kept_output)) return {};
  Json payload = connector_payload({.source = "deepseek-tui",
                                    .runtime = "deepseek-tui",
                                    .display_kind = kKindPartialOutputSaved,
                                    .visibility = kVisibilityCollapsed,
                                    .title = "DeepSeek partial output saved"});
  // The visible content is a fixed notice; the kept text travels under its own key.
  payload["content"] = "DeepSeek TUI output was interrupted; partial output was saved for continuation.";
  payload["partial_output"] = truncate_chars(kept_output, kPartialKeep);
  payload["partial_output_chars"] = count_chars(kept_output);
  payload["restore_prompt"] = "上一轮 DeepSeek TUI 输出因 " + std::string(reason) +
                              " 中断。请基于已保留的 partial_output 从中断处继续，不要重复已输出部分。";
  payload["reason"] = std::string(reason);
  // The key is present even without a session, with null as its value.
  payload["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  return sink.emit(kEventTypeRun, std::move(payload), std::nullopt);
}

}  // namespace tc::adapters
