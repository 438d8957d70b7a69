#include "server/link.h"

#include "common/json.h"

namespace tc {

LinkEnds make_connector_link() {
  auto [sender, receiver] = make_channel<OutgoingMessage>();
  return LinkEnds{ConnectorLink{std::move(sender)}, std::move(receiver)};
}

Result<void> ws_send_json(const ConnectorLink& link, Json message, std::optional<SendTrace> trace) {
  return ws_send_text(link, dump_compact(message), std::move(trace));
}

Result<void> ws_send_text(const ConnectorLink& link, std::string json_text, std::optional<SendTrace> trace) {
  OutgoingMessage item;
  item.trace = std::move(trace);
  item.json_text = std::move(json_text);
  // Taken after serialising, so that queue_ms does not count it.
  item.queued_at = std::chrono::steady_clock::now();
  auto sent = link.writer.send(std::move(item));
  if (!sent) return fail(std::move(sent).error().context("connector websocket writer stopped"));
  return {};
}

}  // namespace tc
