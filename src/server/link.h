// The writer queue through which every thread sends to the server.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/channel.h"
#include "common/error.h"
#include "common/json_fwd.h"
#include "common/trace.h"

namespace tc {

struct OutgoingMessage {
  std::optional<SendTrace> trace;
  std::string json_text;  // compact JSON, one text frame
  std::chrono::steady_clock::time_point queued_at;
};

using WriterSender = Sender<OutgoingMessage>;
using WriterReceiver = Receiver<OutgoingMessage>;

// Cheap to copy; every copy shares the queue.
struct ConnectorLink {
  WriterSender writer;
};

// A new link (new queue) and the queue's receiving end,
// which goes to the connection loop alone.
struct LinkEnds {
  ConnectorLink link;
  WriterReceiver receiver;
};
LinkEnds make_connector_link();

// Queues one message (compact JSON) without waiting. Fails only once the
// connection loop has let go of the receiving end: "connector websocket
// writer stopped" (cause "sending on a closed channel").
[[nodiscard]] Result<void> ws_send_json(const ConnectorLink& link, Json message, std::optional<SendTrace> trace = std::nullopt);
// The same for a message already serialised as compact JSON.
[[nodiscard]] Result<void> ws_send_text(const ConnectorLink& link, std::string json_text, std::optional<SendTrace> trace = std::nullopt);

}  // namespace tc
