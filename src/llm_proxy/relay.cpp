/*
 * Carries one chat-completions call from a local HTTP client to the server and its answer back.
 * relay_llm_request registers a channel, queues an llm.request and hands over to relay_streamed or
 * relay_single, which pull routed messages through Call::next until a final one comes. The
 * streamed form passes each piece on as a server-sent event; the single form gathers them into one
 * JSON reply. If the client leaves early, Call::abandon drops the registry entry and asks the
 * server to cancel.
 */
#include "llm_proxy/relay.h"

#include <atomic>
#include <optional>
#include <vector>

#include "common/log.h"
#include "llm_proxy/pending_llm.h"
#include "llm_proxy/response_writers.h"

namespace tc::llm_proxy {
namespace {

// Atomic because handler threads of all proxies in the process draw from it at the same time.
std::atomic<std::uint64_t> g_llm_request_counter{1};

// The fallback stands in when the key gives no text, so the client still gets a usable string.
std::string text_or(const Json& message, std::string_view key, std::string_view fallback) {
  auto text = json_string_at(message, key);
  return text ? std::move(*text) : std::string(fallback);
}

// {"error":{"message", "code"}}: the body of a server's error, streamed or not.
Json server_error_body(const Json& message) {
  Json error = Json::object();
  error["message"] = text_or(message, "error", "llm request failed");
  error["code"] = text_or(message, "code", "llm_response_error");
  Json body = Json::object();
  body["error"] = std::move(error);
  return body;
}

// A message routed to the call, with its type.
struct Routed {
  Json message;
  std::string type;
};

// One relayed call while its client is connected.
struct Call {
  // The references point to objects owned by relay_llm_request or its caller, so a Call must not
  // outlive that function.
  TcpStream& out;
  Receiver<Json>& receiver;
  const std::string& request_id;
  const LlmLink& link;
  std::int64_t task_id;
  const std::string& command_id;
  const platform::WakeEvent& wake;

  // The next routed message that has a type. Nullopt once the client has
  // gone away (the call is then abandoned); an error when the wait failed,
  // said on standard error as a `mode` error.
  [[nodiscard]] Result<std::optional<Routed>> next(std::string_view mode) {
    for (;;) {
      auto waited = recv_llm_response_while(receiver, request_id, [this](std::chrono::milliseconds left) {
        // One wait covers both events, a routed message and a client that hangs up, so a departed
        // client is noticed even while the model is silent.
        switch (out.wait_for_wake_or_hangup(wake, left)) {
          case TcpStream::Wait::peer_gone:
            return false;
          case TcpStream::Wait::woken:
            // Consumed before the queue is tried again. A message that arrives after this sets the
            // event anew; consuming it after the read could swallow that wake-up.
            wake.consume();
            return true;
          // Still true, because recv_llm_response_while checks the deadline itself and words the
          // time-out error.
          case TcpStream::Wait::timed_out:
            return true;
        }
        return true;
      });
      if (!waited) {
        write_stderr_line("llm proxy " + std::string(mode) + " error request_id=" + request_id + ": " +
                          waited.error().plain());
        return fail(std::move(waited).error());
      }
      if (!*waited) {
        abandon();
        return std::optional<Routed>();
      }
      // A message without a type is dropped, and the loop waits again with a fresh idle limit.
      if (auto type = json_string_at(**waited, "type"))
        return std::optional<Routed>(Routed{std::move(**waited), std::move(*type)});
    }
  }

  // Nobody reads the answer any more: the server is told to stop the model
  // call and its entry goes now rather than with the server's last message.
  void abandon() {
    write_stderr_line("llm proxy client went away request_id=" + request_id + ": call cancelled");
    // With the entry gone, answers still on their way for this id are dropped by
    // route_llm_response.
    remove_pending_llm_request(*link.pending, request_id);
    SendTrace trace{command_id, "task_id=" + std::to_string(task_id) + " message_type=llm.cancel"};
    (void)server::ws_send_json(link.link, llm_cancel_message(task_id, command_id, {request_id}), std::move(trace));
  }

  // A write to the client failed before the server's last message came.
  [[nodiscard]] Result<void> abandon_after(Result<void> written) {
    // For writes while the model call may still be running. The result is passed on unchanged, so
    // TC_TRY around it ends the relay after the cancel.
    if (!written) abandon();
    return written;
  }
};

[[nodiscard]] Result<void> relay_streamed(Call& call) {
  const std::string& id = call.request_id;
  TcpStream& out = call.out;
  // The head goes out before any answer is awaited, so a later failure can no longer change the
  // HTTP status and has to be told inside the stream.
  TC_TRY(call.abandon_after(write_sse_head(out)));
  // Carries state from chunk to chunk; its tool call count decides the finish reason at the end.
  SseAnswer answer;
  for (bool ended = false; !ended;) {
    auto routed = call.next("stream");
    if (!routed) {
      const std::string& why = routed.error().plain();
      // The failure is told three ways: as an error event, as visible text and as the finish
      // reason "error". The results of these writes are ignored, as the call is over either way.
      Json body = Json::object();
      body["error"] = Json::object();
      body["error"]["message"] = why;
      (void)write_sse_error_event(out, body);
      (void)write_sse_content_chunk(out, answer, id, why);
      (void)write_sse_finish_chunk(out, answer, id, "error");
      break;
    }
    // The client has gone and next() has already cancelled the call, so neither a closing marker
    // nor a removal is needed.
    if (!*routed) return {};
    const Json& message = (*routed)->message;
    const std::string& type = (*routed)->type;
    if (type == "llm.response.delta") {
      TC_TRY(call.abandon_after(write_sse_content_chunk(out, answer, id, text_or(message, "delta", ""))));
    } else if (type == "llm.response.reasoning") {
      TC_TRY(call.abandon_after(write_sse_reasoning_chunk(out, answer, id, text_or(message, "delta", ""))));
    } else if (type == "llm.response.tool_call") {
      auto it = message.find("tool_call");
      // A message that lacks the field is passed on as null, leaving the writer to shape the
      // chunk.
      TC_TRY(call.abandon_after(write_sse_tool_call_chunk(out, answer, id, it != message.end() ? *it : Json(nullptr))));
    } else if (type == "llm.response.heartbeat") {
      TC_TRY(call.abandon_after(write_sse_ping(out)));
    } else if (type == "llm.response.done") {
      // No abandon_after from here on: the server has sent its last message, so there is nothing
      // left to cancel. One or more tool calls give "tool_calls", none gives "stop".
      TC_TRY(write_sse_finish_chunk(out, answer, id, answer.tool_calls > 0 ? "tool_calls" : "stop"));
      ended = true;
    } else if (type == "llm.response.error") {
      // The error event makes an OpenAI client raise the error; a client that
      // skips it still shows the text, as before.
      TC_TRY(write_sse_error_event(out, server_error_body(message)));
      TC_TRY(write_sse_content_chunk(out, answer, id, text_or(message, "error", "llm request failed")));
      TC_TRY(write_sse_finish_chunk(out, answer, id, "stop"));
      ended = true;
    }
  }
  // Reached after a final message and after a failed wait alike, so the client sees a regular end
  // of stream in both cases.
  TC_TRY(out.write_all("data: [DONE]\n\n"));
  // After a final message the router removes the entry itself and a second removal is harmless.
  // After an idle time-out the entry is still there and has to go here.
  remove_pending_llm_request(*call.link.pending, id);
  return {};
}

Json completion_reply(const std::string& request_id, const std::string& answer, const std::string& reasoning,
                      std::vector<Json>& tool_calls) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = answer;
  // Left out when empty, so a reply without reasoning has only the usual fields.
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (!tool_calls.empty()) {
    message["tool_calls"] = Json::array();
    // Moves the elements out but leaves the vector's size unchanged, so the empty() test for
    // finish_reason below still holds.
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

[[nodiscard]] Result<void> relay_single(Call& call) {
  const std::string& id = call.request_id;
  std::string answer, reasoning;
  std::vector<Json> tool_calls;
  // 0 means that no reply has been decided yet; setting a status is what ends the loop.
  std::uint16_t status = 0;
  Json reply;
  while (status == 0) {
    auto routed = call.next("non-stream");
    if (!routed) {
      const std::string& why = routed.error().plain();
      // Nothing has been written to the client yet, so unlike in the streamed form the failure can
      // be a real HTTP status.
      status = 500;
      reply = error_body(why);
      break;
    }
    if (!*routed) return {};
    const Json& message = (*routed)->message;
    const std::string& type = (*routed)->type;
    if (type == "llm.response.delta") {
      // Pieces are joined in order of arrival; a message without a text delta adds nothing.
      if (auto delta = json_string_at(message, "delta")) answer += *delta;
    } else if (type == "llm.response.reasoning") {
      if (auto delta = json_string_at(message, "delta")) reasoning += *delta;
    } else if (type == "llm.response.tool_call") {
      // Carried in the reply's message, as an OpenAI client expects them, rather than lost.
      auto it = message.find("tool_call");
      Json tool_call = tool_call_object(it != message.end() ? *it : Json(nullptr), 0);
      // The index serves to join streamed pieces. In a whole reply the position in the array says
      // the same, so the fixed 0 passed above must not remain.
      tool_call.erase("index");
      tool_calls.push_back(std::move(tool_call));
    } else if (type == "llm.response.done") {
      status = 200;
      // This takes the contents of tool_calls, which is fine because the status just set ends the
      // loop.
      reply = completion_reply(id, answer, reasoning, tool_calls);
    } else if (type == "llm.response.error") {
      status = 500;
      reply = server_error_body(message);
    }
  }
  TC_TRY(write_json_response(call.out, status, std::move(reply)));
  remove_pending_llm_request(*call.link.pending, id);
  return {};
}

}  // namespace

std::string next_llm_request_id(std::int64_t task_id) {
  // fetch_add returns the value before the increment, so the first call of the process, for task
  // 7, gets "llm-7-1". The counter is shared by all tasks, so no two calls get the same number.
  std::uint64_t n = g_llm_request_counter.fetch_add(1);
  return "llm-" + std::to_string(task_id) + "-" + std::to_string(n);
}

bool llm_request_streams(const Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("stream");
  // Only the JSON value true asks for streaming; "true" as text, 1 or a missing field gives the
  // single reply.
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

Json llm_request_message(const std::string& request_id, std::int64_t task_id, bool stream,
                         const std::string& command_id, Json body) {
  // Stays null when the body is not an object or names no model.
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
  // Moved last, after the model has been copied out of it. The payload is the client's body
  // unchanged.
  message["payload"] = std::move(body);
  return message;
}

Result<void> relay_llm_request(TcpStream& out, Json body, const LlmLink& link, std::int64_t task_id,
                               const std::string& command_id) {
  // Read now, because the body is moved into the request message below.
  bool stream = llm_request_streams(body);
  // Declared before the receiver, whose hook refers to it, so it is destroyed after the receiver.
  // A failure to create it returns before anything is registered.
  const platform::WakeEvent wake;
  if (!wake.ok()) return fail("failed to create a wake-up event for the llm proxy");
  std::string request_id = next_llm_request_id(task_id);
  PendingLlmRegistry& registry = *link.pending;
  // Registered before the request is queued, so even an immediate answer finds its entry.
  Receiver<Json> receiver = register_pending_llm_request(registry, request_id, command_id, task_id);
  SendTrace trace{request_id, "task_id=" + std::to_string(task_id) + " message_type=llm.request", "ws_writer_sent"};
  auto queued = server::ws_send_json(link.link, llm_request_message(request_id, task_id, stream, command_id, std::move(body)),
                             std::move(trace));
  if (!queued) {
    // The request never left, so no answer would come to remove the entry.
    remove_pending_llm_request(registry, request_id);
    return fail(std::move(queued).error());
  }
  Call call{out, receiver, request_id, link, task_id, command_id, wake};
  // A message may have arrived before the hook is set. It is not missed, because each wait tries
  // the queue before it idles.
  receiver.set_wake_hook([&wake] { wake.wake(); });
  auto relayed = stream ? relay_streamed(call) : relay_single(call);
  // Before `wake` goes: close() waits for a hook that is running.
  receiver.close();
  return relayed;
}

}  // namespace tc::llm_proxy
