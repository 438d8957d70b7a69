/*
 * Builds JSON replies and event-stream chunks as complete strings and passes each to the stream in
 * a single write_all call. The content, reasoning, tool-call and finish writers differ only in the
 * delta they prepare; write_chunk wraps it in the shared envelope. The SseAnswer passed along
 * carries the state between chunks, so one answer needs the same object throughout. The head has
 * to go out before any chunk, ping or error event, since nothing here checks for it.
 */
#include "llm_proxy/response_writers.h"

#include <string>

namespace tc::llm_proxy {
namespace {

// The fallback replaces only a missing or non-text value; an empty string that is present stays
// empty.
std::string text_at_or(const Json& value, std::string_view key, std::string_view fallback) {
  auto text = json_string_at(value, key);
  return text ? std::move(*text) : std::string(fallback);
}

[[nodiscard]] Result<void> write_chunk(ReplyStream& out, SseAnswer& answer, std::string_view id, Json delta,
                         Json finish_reason) {
  // Whichever chunk comes first gets the role, even a finish chunk with an empty delta. The flag
  // is set before the write, so a failed write still counts as sent.
  if (!answer.role_sent) {
    Json with_role = Json::object();
    with_role["role"] = "assistant";
    for (auto& [key, value] : delta.items()) with_role[key] = std::move(value);
    delta = std::move(with_role);
    answer.role_sent = true;
  }
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish_reason);
  Json chunk = Json::object();
  chunk["id"] = id;
  chunk["object"] = "chat.completion.chunk";
  chunk["choices"] = Json::array();
  chunk["choices"].push_back(std::move(choice));
  return out.write_all("data: " + dump_compact(chunk) + "\n\n");
}

}  // namespace

Result<void> write_json_response(ReplyStream& out, std::uint16_t status, Json body) {
  std::string text = dump_compact(body);
  // Drops the JSON tree before the reply is assembled, so a large body is not held as tree, text
  // and reply at once.
  body = nullptr;
  // Content-Length is text.size(), which counts bytes, not characters. Any status but 200 reads
  // "Error", as in "HTTP/1.1 500 Error".
  std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\nConnection: close\r\n\r\n" + text;
  return out.write_all(reply);
}

Result<void> write_sse_head(ReplyStream& out) {
  return out.write_all(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\n\r\n");
}

Result<void> write_sse_ping(ReplyStream& out) { return out.write_all(": ping\n\n"); }

Result<void> write_sse_content_chunk(ReplyStream& out, SseAnswer& answer, std::string_view id,
                                     std::string_view content) {
  Json delta = Json::object();
  delta["content"] = content;
  return write_chunk(out, answer, id, std::move(delta), nullptr);
}

Result<void> write_sse_reasoning_chunk(ReplyStream& out, SseAnswer& answer, std::string_view id,
                                       std::string_view reasoning) {
  Json delta = Json::object();
  delta["reasoning_content"] = reasoning;
  return write_chunk(out, answer, id, std::move(delta), nullptr);
}

Json tool_call_object(const Json& tool_call, std::size_t index) {
  Json function = Json::object();
  function["name"] = text_at_or(tool_call, "name", "");
  function["arguments"] = text_at_or(tool_call, "arguments", "{}");
  Json call = Json::object();
  call["index"] = index;
  call["id"] = text_at_or(tool_call, "id", "");
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

Result<void> write_sse_tool_call_chunk(ReplyStream& out, SseAnswer& answer, std::string_view id,
                                       const Json& tool_call) {
  Json delta = Json::object();
  delta["tool_calls"] = Json::array();
  // The count serves as index before it grows: the first call gets 0, the second 1.
  delta["tool_calls"].push_back(tool_call_object(tool_call, answer.tool_calls));
  ++answer.tool_calls;
  return write_chunk(out, answer, id, std::move(delta), nullptr);
}

Result<void> write_sse_finish_chunk(ReplyStream& out, SseAnswer& answer, std::string_view id,
                                    std::string_view finish_reason) {
  // The delta carries no text here; the other chunk writers pass null as finish_reason, so a
  // non-null one marks the end of the choice.
  return write_chunk(out, answer, id, Json::object(), Json(finish_reason));
}

Result<void> write_sse_error_event(ReplyStream& out, const Json& error_body) {
  return out.write_all("data: " + dump_compact(error_body) + "\n\n");
}

Json error_body(std::string_view message) {
  Json error = Json::object();
  error["message"] = message;
  Json body = Json::object();
  body["error"] = std::move(error);
  return body;
}

}  // namespace tc::llm_proxy
