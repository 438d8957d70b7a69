// One accepted chat-completions request, carried to the server as
// llm.request and answered from the llm.response.* messages routed back.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "llm_proxy/tcp.h"
#include "llm_proxy/pending_llm.h"

namespace tc::llm_proxy {

// "llm-{task_id}-{n}", n from one process-wide counter starting at 1.
std::string next_llm_request_id(std::int64_t task_id);

// True only for an object whose "stream" is the boolean true.
bool llm_request_streams(const Json& body);

// The llm.request message: type, request_id, task_id, stream,
// connector_command_id, model (null unless the body has one), payload.
Json llm_request_message(const std::string& request_id, std::int64_t task_id, bool stream,
                         const std::string& command_id, Json body);

// Registers the call, queues llm.request and writes the answer to `out`:
// an event stream ending in "data: [DONE]" when the body asks for streaming,
// else one chat.completion reply (or a 500 error reply). A server error in a
// stream comes first as an {"error": ...} event. When the client goes away
// before the answer is complete, the call is cancelled: its entry goes and
// the server gets llm.cancel. Fails with the queueing error or a failed
// write; the proxy answers those itself.
[[nodiscard]] Result<void> relay_llm_request(TcpStream& out, Json body, const LlmLink& link, std::int64_t task_id,
                               const std::string& command_id);

}  // namespace tc::llm_proxy
