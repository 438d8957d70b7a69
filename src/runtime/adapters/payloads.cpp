/*
 * Turns runtime output into the JSON payloads of a run's events and derives short texts from it.
 * Runtime events, standard-error text and cut lines go through connector_payload, which sets the
 * shared members in a fixed order, and some callers then append members of their own; the closing
 * payload is built separately because its order differs. assistant_progress_record works the other
 * way: it reads a finished payload back and makes a title and summary from its content.
 * collect_text gathers strings from nested JSON for its caller. The functions share no state.
 */
#include "runtime/adapters/payloads.h"

#include "common/json.h"
#include "common/text.h"
#include "common/unicode.h"

namespace tc::adapters {
namespace {

std::string_view trim(std::string_view text) { return trim_unicode(text); }

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Leading "-", "*", "•" and spaces.
std::string_view strip_list_markers(std::string_view text) {
  // The bullet takes several bytes in UTF-8, so it is matched as a prefix and not through front().
  static constexpr std::string_view kBullet = "\xE2\x80\xA2";
  // Markers may come mixed and repeated, as in "- * Plan", so the loop runs until nothing matches.
  // Each turn removes at least one byte, which guarantees an end.
  for (;;) {
    if (!text.empty() && (text.front() == '-' || text.front() == '*' || text.front() == ' ')) {
      text.remove_prefix(1);
    } else if (starts_with(text, kBullet)) {
      text.remove_prefix(kBullet.size());
    } else {
      return text;
    }
  }
}

// The flags choose which ends lose their asterisks; the trim comes last because spaces may have
// stood inside them, as in "** Plan **".
std::string_view strip_asterisks(std::string_view text, bool front, bool back) {
  while (front && !text.empty() && text.front() == '*') text.remove_prefix(1);
  while (back && !text.empty() && text.back() == '*') text.remove_suffix(1);
  return trim(text);
}

}  // namespace

Json connector_payload(const PayloadHead& head) {
  Json payload = Json::object();
  payload["role"] = "connector";
  if (head.content) payload["content"] = *head.content;
  payload["source"] = head.source;
  // Only an unset value is left out; a value that is set but empty is still written.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) payload[key] = *value;
  };
  put("runtime", head.runtime);
  put("format", head.format);
  put("diagnostic_status", head.diagnostic_status);
  put("display_kind", head.display_kind);
  put("visibility", head.visibility);
  put("title", head.title);
  put("connector_command_id", head.command_id);
  return payload;
}

Json closing_payload(const ClosingPayload& closing) {
  Json payload = Json::object();
  payload["role"] = "connector";
  payload["source"] = closing.runtime;
  payload["runtime"] = closing.runtime;
  // The content goes out whole here, unlike that of the stderr and event payloads, which is cut to
  // kRuntimeContentLimit.
  payload["content"] = closing.content;
  payload["status"] = closing.succeeded ? "completed" : "failed";
  payload["diagnostic_status"] = closing.diagnostic_status;
  if (closing.message) payload["message"] = *closing.message;
  payload["display_kind"] = closing.succeeded ? kKindTaskFinished : kKindError;
  payload["visibility"] = closing.succeeded ? kVisibilityHidden : kVisibilityMain;
  payload["title"] = closing.title;
  return payload;
}

Json runtime_stderr_payload(const std::string& runtime, const std::string& display_name, const std::string& text,
                            const std::string& diagnostic_status, bool failed) {
  // connector_payload does not limit content itself, so the cut has to happen here. Runtime
  // "codex-cli" gives source "codex-cli-stderr".
  return connector_payload({.content = truncate_chars(text, kRuntimeContentLimit),
                            .source = runtime + "-stderr",
                            .runtime = runtime,
                            .diagnostic_status = diagnostic_status,
                            .display_kind = failed ? kKindError : kKindRuntimeDiagnostic,
                            .visibility = failed ? kVisibilityMain : kVisibilityHidden,
                            .title = display_name + (failed ? " execution output" : " diagnostic output")});
}

namespace {
// A preview of the first characters only: the text may be megabytes long.
std::string preview(std::string_view text) { return one_line_preview(truncate_utf8(text, 4 * 600).first); }
}  // namespace

Json cut_line_payload(const std::string& source, std::string_view kept, std::uint64_t dropped) {
  // The full length is rebuilt from both parts: 1000 bytes kept and 500 dropped are reported as a
  // line of 1500 bytes.
  const std::uint64_t line_bytes = kept.size() + dropped;
  Json payload = connector_payload({.content = "A standard output line of " + std::to_string(line_bytes) +
                                               " bytes was cut to its first " + std::to_string(kept.size()) +
                                               " bytes and not read as an event. It began: " + preview(kept),
                                    .source = source,
                                    .format = "text",
                                    .display_kind = kKindRuntimeEvent,
                                    .visibility = kVisibilityCollapsed,
                                    .title = "Runtime output line cut"});
  payload["line_bytes"] = line_bytes;
  payload["kept_bytes"] = kept.size();
  return payload;
}

Json attach_action_source_content(Json payload, std::string_view text) {
  if (!payload.is_object()) return payload;
  // This is a plain substring test, so a mere mention of either name is enough. The caller passes
  // the text separately because the payload's own content may already be cut.
  if (text.find(kPublish) == std::string_view::npos && text.find(kPublishAlt) == std::string_view::npos)
    return payload;
  payload[std::string(kActionSourceContent)] = std::string(text);
  return payload;
}

Json runtime_event_payload(std::string_view source, std::string_view runtime, std::string_view display_kind,
                           std::string_view visibility, std::string_view title, std::string_view content,
                           std::string_view raw_type) {
  Json payload = connector_payload({.content = truncate_chars(content, kRuntimeContentLimit),
                                    .source = std::string(source),
                                    .runtime = std::string(runtime),
                                    .format = "display",
                                    .display_kind = std::string(display_kind),
                                    .visibility = std::string(visibility),
                                    .title = std::string(title)});
  // assistant_progress_record later reads this member to recognise a completed message.
  payload["raw_type"] = std::string(raw_type);
  return payload;
}

std::optional<std::string> title_from_text(std::string_view text) {
  std::size_t pos = 0;
  // The position may equal the size, which gives one last empty line after a final newline;
  // setting it to size + 1 then ends the loop. For "\n" it goes 0, 1, 2.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : end - pos);
    pos = last ? text.size() + 1 : end + 1;
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = trim(line);
    // Only the fence line itself is passed over; the lines inside the block can still give the
    // title.
    if (line.empty() || starts_with(line, "```")) continue;
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = trim(line);
    // The line is kept as it was before stripping, so that the difference in length shows which
    // markers were removed. For "- **Plan**" the removed part is "- **" and the rest is "Plan**",
    // so the closing pair goes too.
    std::string_view marked = line;
    std::string_view rest = strip_list_markers(line);
    // A bold title ("**Plan**", "- **Plan**") loses its closing markers too.
    bool opened_bold = marked.substr(0, marked.size() - rest.size()).ends_with("**");
    line = trim(rest);
    // The stripping above takes leading asterisks unless other white space precedes them:
    // "-<tab>**Plan**" loses only the dash there, and this branch then cleans both ends.
    if (starts_with(line, "**")) {
      line = strip_asterisks(line, true, true);
    } else if (opened_bold && line.ends_with("**")) {
      line = strip_asterisks(line, false, true);
    }
    // A line of markers alone, such as "---", is empty by now, and the search moves on to the next
    // line.
    if (!line.empty()) return truncate_chars(line, 42);
  }
  return std::nullopt;
}

std::string summary_line(std::string_view text) {
  std::string joined;
  for (std::string_view word : split_unicode_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // The cut comes after joining, so runs of spaces and newlines in the source do not use up the
  // 120 characters.
  return truncate_chars(joined, 120);
}

std::optional<Json> assistant_progress_record(const Json& payload, const std::string& command_id) {
  if (!payload.is_object()) return std::nullopt;
  // A missing member is an empty optional, which is unequal to every value, so it ends here as
  // well. The same holds for raw_type below, which may therefore be dereferenced later.
  if (json_string_at(payload, "display_kind") != kKindAssistantDelta) return std::nullopt;
  auto raw_type = json_string_at(payload, "raw_type");
  if (raw_type != "item.completed") return std::nullopt;
  auto content = json_string_at(payload, "content");
  if (!content) return std::nullopt;
  // This is a view into content, which has to stay alive until the summary is made.
  std::string_view trimmed = trim(*content);
  if (trimmed.empty()) return std::nullopt;
  // Text that is not blank can still lack a title, for example when it is only "---".
  auto title = title_from_text(trimmed);
  if (!title) return std::nullopt;

  Json record = Json::object();
  record["role"] = "connector";
  record["source"] = json_string_at(payload, "source").value_or("codex-cli");
  record["runtime"] = json_string_at(payload, "runtime").value_or("codex-cli");
  record["state"] = "done";
  record["title"] = *title;
  record["summary"] = summary_line(trimmed);
  Json evidence = Json::object();
  evidence["kind"] = "assistant_message";
  evidence["raw_type"] = *raw_type;
  record["evidence"] = std::move(evidence);
  record["connector_command_id"] = command_id;
  return record;
}

namespace {

void collect_text_at(const Json& value, const TextMembers& members, std::vector<std::string>& out, int depth) {
  // The top value has depth 0 and each array or object adds one, so depth 200 is still searched
  // and 201 is not.
  if (depth > kMaxTextDepth) return;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.empty()) out.push_back(text);
  } else if (value.is_array()) {
    for (const auto& element : value) collect_text_at(element, members, out, depth + 1);
  } else if (value.is_object()) {
    // A skipped type drops the whole object with everything nested in it; an object without a
    // string "type" is searched.
    if (auto type = json_string_at(value, "type"); type && members.skip_type(*type)) return;
    // The order of the keys list decides the order of the output, not the order of members in the
    // object.
    for (const char* key : members.keys) {
      auto it = value.find(key);
      if (it != value.end()) collect_text_at(*it, members, out, depth + 1);
    }
  }
}

}  // namespace

// Results are appended; what the caller already has in out stays.
void collect_text(const Json& value, const TextMembers& members, std::vector<std::string>& out) {
  collect_text_at(value, members, out, 0);
}

}  // namespace tc::adapters
