#include "app/connection.h"

#include "app/dispatch.h"
#include "common/json.h"
#include "common/log.h"
#include "common/trace.h"
#include "llm_proxy/pending_llm.h"
#include "task/connector_state.h"

namespace tc {
namespace {

// Sends every queued message, also those queued while this runs.
[[nodiscard]] Result<void> drain_writer(ws::WebSocket& socket, WriterReceiver& receiver, ConnectorState& state) {
  for (;;) {
    auto batch = receiver.drain();
    if (batch.empty()) return {};
    for (auto& item : batch) {
      auto send_start = std::chrono::steady_clock::now();
      auto sent = socket.send_text(item.json_text);
      if (!sent) {
        if (state.mark_send_failed()) write_stderr_line("connector websocket send failed: " + sent.error().full());
        return fail(std::move(sent).error());
      }
      if (item.trace) write_sent_trace(*item.trace, item.queued_at, send_start);
    }
  }
}

[[nodiscard]] Result<void> turns(ws::WebSocket& socket, WriterReceiver& receiver, DispatchContext& ctx,
                   std::chrono::milliseconds idle_read_timeout) {
  for (;;) {
    TC_TRY(drain_writer(socket, receiver, *ctx.state));
    TC_ASSIGN(ws::Frame frame, socket.read(idle_read_timeout));
    switch (frame.kind) {
      case ws::FrameKind::TimedOut:
      case ws::FrameKind::Binary:
      case ws::FrameKind::Pong:
        continue;
      case ws::FrameKind::Ping:
        TC_TRY(socket.send_pong(frame.payload));
        continue;
      case ws::FrameKind::Close:
        return {};
      case ws::FrameKind::Text:
        break;
    }
    auto message = parse_json(frame.payload);
    if (!message) continue;
    if (route_llm_response(*ctx.state->pending_llm, *message)) continue;
    TC_TRY(dispatch_server_message(ctx, std::move(*message)));
  }
}

}  // namespace

Result<void> run_ws_session(std::shared_ptr<SharedConfig> config, std::unique_ptr<ws::WebSocket> socket,
                            WriterReceiver receiver, ConnectorLink link, std::shared_ptr<ConnectorState> state,
                            std::shared_ptr<JournalSyncGate> gate,
                            const RuntimeProbe& probe, std::chrono::milliseconds idle_read_timeout) {
  // A message queued from any thread ends the pending read at once.
  receiver.set_wake_hook([waker = socket->waker()] { waker->wake(); });
  Result<void> outcome;
  auto pool = std::make_shared<RequestPool>();
  {
    DispatchContext ctx{config, link, state, gate, probe, pool};
    outcome = turns(*socket, receiver, ctx, idle_read_timeout);
  }
  // Requests not started yet are dropped: their answers could only go out
  // on this connection. Those running finish on their own threads.
  pool.reset();
  auto pending_llm = state->pending_llm;
  gate.reset();
  state.reset();
  link = ConnectorLink{};
  receiver.close();
  // Their answers can only come over this connection, so waiting would only run into the idle limit.
  release_all_llm_requests(*pending_llm, "connection_closed", "connector websocket connection closed");
  socket->close();
  return outcome;
}

}  // namespace tc
