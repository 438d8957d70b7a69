/*
 * Turns one output line into one display payload and, separately, reads the session id a line may
 * carry. map_codex_event parses the line, finds its type, item and channel, and tests them in a
 * fixed order: reasoning, status, errors, deltas, then finished or started items through map_item,
 * with a hidden event as the last resort. Texts are found in two ways: event_text_at stops at the
 * first one, while collect_codex_text gathers them all. Nothing is remembered between lines.
 */
#include <cstdint>

#include "common/json.h"
#include "common/text.h"
#include "common/unicode.h"
#include "runtime/adapters/codex_cli.h"
#include "runtime/adapters/payloads.h"

namespace tc::adapters {
namespace {

constexpr const char* kCodex = "codex-cli";
// Counted in characters and applied here to lines that are not JSON.
constexpr std::size_t kContentLimit = 4000;
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Depth first: the text keys of this level are tried before going down. For {"msg":{"delta":"hi"}}
// the top level has no text, so "msg" is searched at depth 1 and gives "hi".
std::optional<std::string> event_text_at(const Json& value, int depth) {
  // The depth bound stops the recursion on deeply nested input.
  if (!value.is_object() || depth > kMaxTextDepth) return std::nullopt;
  for (const char* key : {"delta", "content", "text", "message", "summary", "error"}) {
    auto text = json_string_at(value, key);
    // An empty string is passed over so that a later key or a nested object can still supply the
    // text.
    if (text && !text->empty()) return text;
  }
  for (const char* key : {"msg", "item", "payload", "data"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (auto text = event_text_at(*it, depth + 1)) return text;
  }
  return std::nullopt;
}

Json codex_payload(const char* kind, const char* visibility, const char* title, std::string_view content,
                   const std::string& raw_type) {
  return runtime_event_payload(kCodex, kCodex, kind, visibility, title, std::string(content), raw_type);
}

Json plain_text_payload(std::string_view line) {
  return connector_payload({.content = truncate_chars(line, kContentLimit),
                            .source = kCodex,
                            .runtime = kCodex,
                            .format = "text",
                            .display_kind = kKindAssistantDelta,
                            .visibility = kVisibilityMain,
                            .title = "CodeX CLI"});
}

// Absent role, or exactly "assistant", counts as the assistant.
bool assistant_role(const Json& item) {
  // The item's own role is asked before the one inside "message", so {"message":{"role":"user"}}
  // is not taken for the assistant.
  auto role = json_string_at(item, "role");
  if (!role && item.is_object()) {
    auto message = item.find("message");
    if (message != item.end()) role = json_string_at(*message, "role");
  }
  return !role || *role == "assistant";
}

std::optional<std::int64_t> exit_code_of(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("exit_code");
  if (it == item.end()) return std::nullopt;
  return json_i64(*it);
}

bool is_control(char32_t c) {
  // Tab, line feed and carriage return are normal in command output, so they are let through
  // before the control ranges are tested.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Returns nullopt for an item it has no display for; the caller then emits a hidden event. Message
// and tool types match by part of the name, "command_execution" only exactly.
std::optional<Json> map_item(const std::string& raw_type, const Json& item) {
  const bool started = raw_type == "item.started";
  const bool completed = raw_type == "item.completed";
  const std::string item_type = json_string_at(item, "type").value_or("runtime_event");
  const std::string item_type_lower = ascii_lower(item_type);

  if (completed && contains(item_type_lower, "message") && assistant_role(item)) {
    // A message without visible text falls through instead of producing an empty assistant
    // payload.
    if (auto text = event_content_text(item)) {
      Json payload = codex_payload("assistant_delta", "main", "CodeX CLI", *text, raw_type);
      return attach_action_source_content(std::move(payload), *text);
    }
  }
  if (item_type == "command_execution" && started) {
    std::string command = json_string_at(item, "command").value_or("");
    return codex_payload("command_started", "collapsed", "正在运行命令", truncate_chars(command, 600), raw_type);
  }
  if (item_type == "command_execution" && completed) {
    auto code = exit_code_of(item);
    // A missing or unreadable exit code gets the failure title, because only a known 0 counts as
    // success.
    const char* title = code && *code == 0 ? "命令已完成" : "命令执行失败";
    return codex_payload("command_finished", "collapsed", title, codex_command_report(item), raw_type);
  }
  if (contains(item_type_lower, "tool") && (started || completed)) {
    std::string content = json_string_at(item, "name").value_or("工具事件已记录。");
    return started ? codex_payload("tool_started", "collapsed", "工具调用开始", content, raw_type)
                   : codex_payload("tool_finished", "collapsed", "工具调用完成", content, raw_type);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> codex_event_text(const Json& value) { return event_text_at(value, 0); }

void collect_codex_text(const Json& value, std::vector<std::string>& out) {
  static constexpr const char* kKeys[] = {"text", "output_text", "content", "message"};
  auto skip = [](std::string_view type) { return contains(ascii_lower(type), "reasoning"); };
  collect_text(value, {kKeys, skip}, out);
}

// Parts are joined without a separator, so "Hel" and "lo" give "Hello". An item without "content"
// is searched itself.
std::optional<std::string> event_content_text(const Json& item) {
  std::vector<std::string> parts;
  auto content = item.is_object() ? item.find("content") : item.end();
  collect_codex_text(item.is_object() && content != item.end() ? *content : item, parts);
  std::string joined;
  for (const auto& part : parts) joined += part;
  if (is_blank(joined)) return std::nullopt;
  return joined;
}

bool codex_output_is_not_text(std::string_view output) {
  // The explicit length 1 matters: a view made from the bare literal would be empty, and an empty
  // word is found in every text. The second test catches the NUL still spelled as a six-character
  // escape.
  if (contains(output, std::string_view("\0", 1)) || contains(output, "\\u0000")) return true;
  std::size_t sample = 0, suspicious = 0;
  // Looks at no more than the first 800 characters; the decoder moves i forward, so the loop
  // header advances only the sample count.
  for (std::size_t i = 0; i < output.size() && sample < 800; ++sample) {
    char32_t c = decode_utf8_at(output, i);
    if (is_control(c) || c == 0xFFFD) ++suspicious;
  }
  // More than one in twenty is too many, by integer division: 800 sampled characters allow 40,
  // while fewer than 20 allow none. Empty output gives 0 > 0 and passes as text.
  return suspicious > sample / 20;
}

// Each part is added only when present, and the newline goes in only after earlier text, so the
// report never starts with a blank line.
std::string codex_command_report(const Json& item) {
  std::string report;
  if (auto command = json_string_at(item, "command"); command && !command->empty()) report += "命令：" + *command;
  if (auto code = exit_code_of(item)) {
    if (!report.empty()) report += '\n';
    report += "退出码：" + std::to_string(*code);
  }
  auto output = json_string_at(item, "aggregated_output");
  // "output" is read only when "aggregated_output" is absent; a present but blank one leaves the
  // summary out.
  if (!output) output = json_string_at(item, "output");
  if (output) {
    std::string_view trimmed = trim_unicode(*output);
    if (!trimmed.empty()) {
      if (!report.empty()) report += '\n';
      report += codex_output_is_not_text(trimmed) ? std::string("输出较长或包含非文本内容，已记录为调试信息。")
                                                  : "输出摘要：" + truncate_chars(trimmed, 1200);
    }
  }
  return report;
}

Json map_codex_event(std::string_view line) {
  auto parsed = parse_json(line);
  // A line that is not JSON is still shown, as assistant text.
  if (!parsed) return plain_text_payload(line);
  const Json& doc = *parsed;

  std::string raw_type = "unknown";
  if (auto type = json_string_at(doc, "type"))
    raw_type = *type;
  else if (auto event = json_string_at(doc, "event"))
    raw_type = *event;
  const std::string type_lower = ascii_lower(raw_type);

  // Both pointers refer into the parsed document, so they are valid only as long as it lives. An
  // item at the top level wins over one inside "payload".
  const Json* payload_member = nullptr;
  const Json* item = nullptr;
  if (doc.is_object()) {
    if (auto p = doc.find("payload"); p != doc.end()) payload_member = &*p;
    if (auto i = doc.find("item"); i != doc.end())
      item = &*i;
    else if (payload_member && payload_member->is_object())
      if (auto i2 = payload_member->find("item"); i2 != payload_member->end()) item = &*i2;
  }

  auto channel = json_string_at(doc, "channel");
  if (!channel && payload_member) channel = json_string_at(*payload_member, "channel");
  auto item_type = item ? json_string_at(*item, "type") : std::nullopt;

  // Must come before the delta test: a type such as "reasoning.delta" would otherwise be shown as
  // assistant text. The content stays empty, so the reasoning itself is not passed on.
  if (contains(type_lower, "reasoning") || (channel && ascii_lower(*channel) == "reasoning") ||
      (item_type && contains(ascii_lower(*item_type), "reasoning")))
    return codex_payload("reasoning", "hidden", "CodeX CLI reasoning", "", raw_type);
  if (raw_type == "thread.started" || raw_type == "turn.started" || raw_type == "turn.completed" ||
      raw_type == "turn.complete")
    return codex_payload("status", "hidden", "CodeX CLI status", "", raw_type);
  // Matches any type with "error" in it, ahead of deltas and items, and keeps a fixed text when
  // the event has none.
  if (contains(type_lower, "error")) {
    std::string text = codex_event_text(doc).value_or("CodeX CLI runtime error");
    return codex_payload("error", "main", "CodeX CLI 执行失败", text, raw_type);
  }
  // A delta without text goes on to the later cases and usually ends as the hidden event.
  if (contains(type_lower, "delta"))
    if (auto text = codex_event_text(doc))
      return codex_payload("assistant_delta", "main", "CodeX CLI", *text, raw_type);
  if (item && (raw_type == "item.started" || raw_type == "item.completed"))
    if (auto mapped = map_item(raw_type, *item)) return std::move(*mapped);
  // Unrecognized events still yield a payload with their type, so each line gives exactly one.
  return codex_payload("runtime_event", "hidden", "CodeX CLI runtime event", "", raw_type);
}

std::optional<std::string> codex_session_candidate(std::string_view line) {
  auto doc = parse_json(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto type = json_string_at(*doc, "type");
  if (!type) type = json_string_at(*doc, "event");
  std::optional<std::string> candidate;
  if (type && *type == "thread.started") {
    // A "thread.started" event is read only for "thread_id", even if it also has a "session_id".
    candidate = json_string_at(*doc, "thread_id");
  } else {
    candidate = json_string_at(*doc, "session_id");
    if (!candidate) candidate = json_string_at(*doc, "thread_id");
  }
  // A blank id counts as none. A blank "session_id" does not lead to "thread_id", which is tried
  // only when the first is absent.
  if (!candidate || is_blank(*candidate)) return std::nullopt;
  return candidate;
}

}  // namespace tc::adapters
