#include "llm_proxy/relay.h"

#include <atomic>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "llm_proxy/pending_llm.h"
#include "llm_proxy/response_writers.h"

namespace tc {
namespace {

std::atomic<std::uint64_t> g_llm_request_counter{1};

std::string text_or(const Json& message, std::string_view key, std::string_view fallback) {
  auto text = json_string_at(message, key);
  return text ? std::move(*text) : std::string(fallback);
}

[[nodiscard]] Result<void> relay_streamed(ReplyStream& out, Receiver<Json>& receiver, const std::string& request_id,
                            PendingLlmRegistry& registry) {
  TC_TRY(write_sse_head(out));
  bool tool_calls = false;
  for (bool ended = false; !ended;) {
    auto message = recv_llm_response(receiver, request_id);
    if (!message) {
      const std::string& why = message.error().plain();
      write_stderr_line("llm proxy stream error request_id=" + request_id + ": " + why);
      (void)write_sse_content_chunk(out, request_id, why);
      (void)write_sse_finish_chunk(out, request_id, "error");
      break;
    }
    auto type = json_string_at(*message, "type");
    if (!type) continue;
    if (*type == "llm.response.delta") {
      TC_TRY(write_sse_content_chunk(out, request_id, text_or(*message, "delta", "")));
    } else if (*type == "llm.response.reasoning") {
      TC_TRY(write_sse_reasoning_chunk(out, request_id, text_or(*message, "delta", "")));
    } else if (*type == "llm.response.tool_call") {
      auto it = message->find("tool_call");
      TC_TRY(write_sse_tool_call_chunk(out, request_id, it != message->end() ? *it : Json(nullptr)));
      tool_calls = true;
    } else if (*type == "llm.response.heartbeat") {
      TC_TRY(write_sse_ping(out));
    } else if (*type == "llm.response.done") {
      TC_TRY(write_sse_finish_chunk(out, request_id, tool_calls ? "tool_calls" : "stop"));
      ended = true;
    } else if (*type == "llm.response.error") {
      TC_TRY(write_sse_content_chunk(out, request_id, text_or(*message, "error", "llm request failed")));
      TC_TRY(write_sse_finish_chunk(out, request_id, "stop"));
      ended = true;
    }
  }
  TC_TRY(out.write_all("data: [DONE]\n\n"));
  remove_pending_llm_request(registry, request_id);
  return {};
}

Json completion_reply(const std::string& request_id, const std::string& answer, const std::string& reasoning,
                      std::vector<Json>& tool_calls) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = answer;
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (!tool_calls.empty()) {
    message["tool_calls"] = Json::array();
    for (auto& call : tool_calls) message["tool_calls"].push_back(std::move(call));
  }
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = tool_calls.empty() ? "stop" : "tool_calls";
  Json reply = Json::object();
  reply["id"] = request_id;
  reply["object"] = "chat.completion";
  reply["choices"] = Json::array();
  reply["choices"].push_back(std::move(choice));
  return reply;
}

[[nodiscard]] Result<void> relay_single(ReplyStream& out, Receiver<Json>& receiver, const std::string& request_id,
                          PendingLlmRegistry& registry) {
  std::string answer, reasoning;
  std::vector<Json> tool_calls;
  std::uint16_t status = 0;
  Json reply;
  while (status == 0) {
    auto message = recv_llm_response(receiver, request_id);
    if (!message) {
      const std::string& why = message.error().plain();
      write_stderr_line("llm proxy non-stream error request_id=" + request_id + ": " + why);
      status = 500;
      reply = error_body(why);
      break;
    }
    auto type = json_string_at(*message, "type");
    if (!type) continue;
    if (*type == "llm.response.delta") {
      if (auto delta = json_string_at(*message, "delta")) answer += *delta;
    } else if (*type == "llm.response.reasoning") {
      if (auto delta = json_string_at(*message, "delta")) reasoning += *delta;
    } else if (*type == "llm.response.tool_call") {
      // Carried in the reply's message, as an OpenAI client expects them, rather than lost.
      auto it = message->find("tool_call");
      Json call = tool_call_object(it != message->end() ? *it : Json(nullptr));
      call.erase("index");
      tool_calls.push_back(std::move(call));
    } else if (*type == "llm.response.done") {
      status = 200;
      reply = completion_reply(request_id, answer, reasoning, tool_calls);
    } else if (*type == "llm.response.error") {
      Json error = Json::object();
      error["message"] = text_or(*message, "error", "llm request failed");
      error["code"] = text_or(*message, "code", "llm_response_error");
      status = 500;
      reply = Json::object();
      reply["error"] = std::move(error);
    }
  }
  TC_TRY(write_json_response(out, status, std::move(reply)));
  remove_pending_llm_request(registry, request_id);
  return {};
}

}  // namespace

std::string next_llm_request_id(std::int64_t task_id) {
  std::uint64_t n = g_llm_request_counter.fetch_add(1);
  return "llm-" + std::to_string(task_id) + "-" + std::to_string(n);
}

bool llm_request_streams(const Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("stream");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

Json llm_request_message(const std::string& request_id, std::int64_t task_id, bool stream,
                         const std::string& command_id, Json body) {
  Json model = nullptr;
  if (body.is_object()) {
    auto it = body.find("model");
    if (it != body.end()) model = *it;
  }
  Json message = Json::object();
  message["type"] = "llm.request";
  message["request_id"] = request_id;
  message["task_id"] = task_id;
  message["stream"] = stream;
  message["connector_command_id"] = command_id;
  message["model"] = std::move(model);
  message["payload"] = std::move(body);
  return message;
}

Result<void> relay_llm_request(ReplyStream& out, Json body, const LlmLink& link, std::int64_t task_id,
                               const std::string& command_id) {
  bool stream = llm_request_streams(body);
  std::string request_id = next_llm_request_id(task_id);
  PendingLlmRegistry& registry = *link.pending;
  Receiver<Json> receiver = register_pending_llm_request(registry, request_id, command_id, task_id);
  SendTrace trace{request_id, "task_id=" + std::to_string(task_id) + " message_type=llm.request", "ws_writer_sent"};
  auto queued = ws_send_json(link.link, llm_request_message(request_id, task_id, stream, command_id, std::move(body)),
                             std::move(trace));
  if (!queued) {
    remove_pending_llm_request(registry, request_id);
    return fail(std::move(queued).error());
  }
  if (stream) return relay_streamed(out, receiver, request_id, registry);
  return relay_single(out, receiver, request_id, registry);
}

}  // namespace tc
