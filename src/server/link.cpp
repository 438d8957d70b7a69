/*
 * Builds the writer queue and puts messages on it. ws_send_json() serialises and hands over to
 * ws_send_text(), which fills in the item, stamps it and sends it to the channel, whose receiving
 * end came from make_connector_link().
 */
#include "server/link.h"

#include "common/json.h"

namespace tc::server {

namespace {

// The weight of one message against kWriterQueueBytes: the struct itself plus the text its strings
// hold. A new string field in the message or its trace must be added here, or the queue holds more
// than its limit suggests.
std::size_t queued_bytes(const OutgoingMessage& m) {
  std::size_t n = sizeof m + m.json_text.size() + m.in_flight.id.size();
  if (m.trace) n += m.trace->command_id.size() + m.trace->detail.size();
  return n;
}

}  // namespace

LinkEnds make_connector_link() {
  auto [sender, receiver] = make_channel<OutgoingMessage>(kWriterQueueBytes, queued_bytes);
  return LinkEnds{ConnectorLink{std::move(sender)}, std::move(receiver)};
}

Result<void> ws_send_json(const ConnectorLink& link, Json message, std::optional<SendTrace> trace,
                          InFlightTag in_flight) {
  return ws_send_text(link, dump_compact(message), std::move(trace), std::move(in_flight));
}

Result<void> ws_send_text(const ConnectorLink& link, std::string json_text, std::optional<SendTrace> trace,
                          InFlightTag in_flight) {
  OutgoingMessage item;
  item.trace = std::move(trace);
  item.json_text = std::move(json_text);
  item.in_flight = std::move(in_flight);
  // Taken after serialising, so that queue_ms does not count it.
  item.queued_at = std::chrono::steady_clock::now();
  auto sent = link.writer.send(std::move(item));
  if (!sent) return fail(std::move(sent).error().context("connector websocket writer stopped"));
  return {};
}

}  // namespace tc::server
