// The writer queue through which every thread sends to the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/channel.h"
#include "common/error.h"
#include "common/json_fwd.h"
#include "common/trace.h"
#include "server/in_flight.h"

namespace tc::server {

// A journaled record tracked on its way out (see InFlight).
struct InFlightTag {
  std::shared_ptr<InFlight> registry;
  InFlight::Journal journal = InFlight::Journal::events;
  std::string id;
};

struct OutgoingMessage {
  std::optional<SendTrace> trace;
  std::string json_text;  // compact JSON, one text frame
  std::chrono::steady_clock::time_point queued_at;
  InFlightTag in_flight;

  // Called by whoever wrote the frame.
  void went_out(std::chrono::steady_clock::time_point at) const {
    if (in_flight.registry) in_flight.registry->sent(in_flight.journal, in_flight.id, at);
  }
};

// The writer queue holds at most about this many bytes: a producer on another
// thread than the connection loop waits for room (a runtime then waits on its
// pipe). Nothing is ever dropped for it. About 2,000 events cover the loop's
// turn during a burst; more would only hold events longer, and twice in
// memory (here and in the journal's pending index), when the server reads
// slower than the runtime writes.
inline constexpr std::size_t kWriterQueueBytes = std::size_t{1} << 20;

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

// Queues one message (compact JSON); waits only while the queue is full (see
// kWriterQueueBytes). Fails only once the connection loop has let go of the
// receiving end: "connector websocket writer stopped" (cause "sending on a
// closed channel").
[[nodiscard]] Result<void> ws_send_json(const ConnectorLink& link, Json message,
                                        std::optional<SendTrace> trace = std::nullopt, InFlightTag in_flight = {});
// The same for a message already serialised as compact JSON.
[[nodiscard]] Result<void> ws_send_text(const ConnectorLink& link, std::string json_text,
                                        std::optional<SendTrace> trace = std::nullopt, InFlightTag in_flight = {});

}  // namespace tc::server
