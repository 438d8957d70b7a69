// The bytes of every reply the local model-call endpoint sends: whole JSON
// responses and the pieces of an OpenAI-style chat-completions event stream.
// Each writer hands its bytes to the stream before it returns; a failed write
// returns the stream's own error. What one stream has written so far is kept
// by the caller in an SseAnswer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "llm_proxy/tcp.h"

namespace tc::llm_proxy {

// "HTTP/1.1 {status} {OK|Error}", JSON content type, the byte length,
// "Connection: close", then the compact body.
[[nodiscard]] Result<void> write_json_response(ReplyStream& out, std::uint16_t status, Json body);
// The 111-byte head of an event stream (no length: it ends with the connection).
[[nodiscard]] Result<void> write_sse_head(ReplyStream& out);
// ": ping\n\n", a comment event that delivers nothing.
[[nodiscard]] Result<void> write_sse_ping(ReplyStream& out);

// The chunks one streamed answer has written. OpenAI clients need the role in
// the first delta of a choice, and they merge tool-call pieces that share an
// index, so every tool call of the answer takes the next one.
struct SseAnswer {
  bool role_sent = false;
  std::size_t tool_calls = 0;
};

// Each chunk is "data: {id, object: chat.completion.chunk, choices: [one
// choice]}" and two line feeds; the first chunk's delta begins with
// "role": "assistant".
[[nodiscard]] Result<void> write_sse_content_chunk(ReplyStream& out, SseAnswer& answer, std::string_view id,
                                     std::string_view content);
[[nodiscard]] Result<void> write_sse_reasoning_chunk(ReplyStream& out, SseAnswer& answer, std::string_view id,
                                       std::string_view reasoning);
// `tool_call` is read as the flat {id, name, arguments} form; what is missing
// or not text takes its default ("", "", "{}").
[[nodiscard]] Result<void> write_sse_tool_call_chunk(ReplyStream& out, SseAnswer& answer, std::string_view id,
                                       const Json& tool_call);
[[nodiscard]] Result<void> write_sse_finish_chunk(ReplyStream& out, SseAnswer& answer, std::string_view id,
                                    std::string_view finish_reason);
// "data: {error_body}" and two line feeds: an event OpenAI clients raise as an
// error instead of reading it as part of the answer.
[[nodiscard]] Result<void> write_sse_error_event(ReplyStream& out, const Json& error_body);

// {"index","id","type":"function","function":{"name","arguments"}} from a
// server's tool-call value.
Json tool_call_object(const Json& tool_call, std::size_t index);

// {"error":{"message": message}}
Json error_body(std::string_view message);

}  // namespace tc::llm_proxy
