#include "app/connection.h"

#include <algorithm>

#include "app/dispatch.h"
#include "app/stop.h"
#include "common/json.h"
#include "common/log.h"
#include "common/trace.h"
#include "journal/sync.h"
#include "llm_proxy/pending_llm.h"
#include "task/connector_state.h"

namespace tc::app {
namespace {

// The sent traces of a batch go to standard error together, whole lines in
// one write, once they hold this much or the batch is done.
constexpr std::size_t kTraceFlushBytes = 32 * 1024;

// Sends what is queued now; how many. What is queued meanwhile waits for the
// next turn: the server's answers are read in between, or a server blocked
// on writing them would stop reading ours while a producer keeps the queue full.
[[nodiscard]] Result<std::size_t> drain_writer(server::ws::WebSocket& socket, server::WriterReceiver& receiver, task::ConnectorState& state) {
  std::string traces;
  std::size_t sent_frames = 0;
  {
    auto batch = receiver.drain();
    if (batch.empty()) return sent_frames;
    sent_frames += batch.size();
    for (auto& item : batch) {
      auto send_start = std::chrono::steady_clock::now();
      auto sent = socket.send_text(item.json_text);
      if (!sent) {
        if (!traces.empty()) write_stderr_raw(traces);
        if (state.mark_send_failed()) write_stderr_line("connector websocket send failed: " + sent.error().full());
        return fail(std::move(sent).error());
      }
      if (item.in_flight.registry) item.went_out(std::chrono::steady_clock::now());
      if (item.trace) {
        append_sent_trace(traces, *item.trace, item.queued_at, send_start);
        if (traces.size() >= kTraceFlushBytes) {
          write_stderr_raw(traces);
          traces.clear();
        }
      }
    }
    if (!traces.empty()) write_stderr_raw(traces);
  }
  return sent_frames;
}

// Frames handled after the first of a turn, at most, before the queue is
// drained again: this many, or twice what the drain sent if that is more.
constexpr std::size_t kFramesPerTurn = 1024;

enum class Handled { Nothing, Frame, Closed };

[[nodiscard]] Result<Handled> handle_frame(server::ws::WebSocket& socket, DispatchContext& ctx, server::ws::Frame frame) {
  switch (frame.kind) {
    case server::ws::FrameKind::TimedOut:
      return Handled::Nothing;
    case server::ws::FrameKind::Binary:
    case server::ws::FrameKind::Pong:
      return Handled::Frame;
    case server::ws::FrameKind::Ping:
      TC_TRY(socket.send_pong(frame.payload));
      return Handled::Frame;
    case server::ws::FrameKind::Close:
      return Handled::Closed;
    case server::ws::FrameKind::Text:
      break;
  }
  // A stream's acknowledgements, one per event, without building a document each.
  // An acknowledgement that cannot be written is kept in memory (the
  // journal's health says why, once): the connection goes on.
  if (auto acked = journal::quick_task_event_ack(*ctx.state, frame.payload)) return Handled::Frame;
  auto message = parse_json(frame.payload);
  if (!message) {
    if (json_nesting_depth(frame.payload) > kMaxJsonDepth)
      write_stderr_line("ignored a server message nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return Handled::Frame;
  }
  if (llm_proxy::route_llm_response(*ctx.state->pending_llm, *message)) return Handled::Frame;
  TC_TRY(dispatch_server_message(ctx, std::move(*message)));
  return Handled::Frame;
}

[[nodiscard]] Result<void> turns(server::ws::WebSocket& socket, server::WriterReceiver& receiver, DispatchContext& ctx,
                                 std::chrono::milliseconds idle_read_timeout) {
  for (;;) {
    TC_ASSIGN(std::size_t sent, drain_writer(socket, receiver, *ctx.state));
    run_stop().after_drain(sent);
    TC_ASSIGN(server::ws::Frame frame,
              socket.read(run_stop().draining() ? std::chrono::milliseconds(0) : idle_read_timeout));
    TC_ASSIGN(Handled handled, handle_frame(socket, ctx, std::move(frame)));
    // Then what else the server has sent by now, without waiting: during a
    // stream of events its acknowledgements must keep pace with our sends,
    // or they would wait here long enough to count as lost, and a server
    // blocked on writing them would stop reading.
    const std::size_t more_frames = std::max(kFramesPerTurn, 2 * sent);
    for (std::size_t i = 0; handled == Handled::Frame && i < more_frames; ++i) {
      TC_ASSIGN(server::ws::Frame more, socket.read(std::chrono::milliseconds(0)));
      TC_ASSIGN(handled, handle_frame(socket, ctx, std::move(more)));
    }
    (void)journal::flush_task_event_acks(*ctx.state);
    if (handled == Handled::Closed) return {};
  }
}

}  // namespace

Result<void> run_ws_session(std::shared_ptr<config::SharedConfig> config, std::unique_ptr<server::ws::WebSocket> socket,
                            server::WriterReceiver receiver, server::ConnectorLink link, std::shared_ptr<task::ConnectorState> state,
                            std::shared_ptr<journal::JournalSyncGate> gate,
                            const server::RuntimeProbe& probe, std::chrono::milliseconds idle_read_timeout) {
  // A message queued from any thread ends the pending read at once.
  receiver.set_wake_hook([waker = socket->waker()] { waker->wake(); });
  run_stop().connected(link, state, socket->waker());
  Result<void> outcome;
  auto pool = std::make_shared<server::RequestPool>();
  {
    DispatchContext ctx{config, link, state, gate, probe, pool};
    outcome = turns(*socket, receiver, ctx, idle_read_timeout);
    // A turn cut short by an error leaves its acknowledgements unwritten.
    (void)journal::flush_task_event_acks(*state);
  }
  // Requests not started yet are dropped: their answers could only go out
  // on this connection. Those running finish on their own threads.
  run_stop().disconnected();
  pool.reset();
  auto pending_llm = state->pending_llm;
  gate.reset();
  state.reset();
  link = server::ConnectorLink{};
  receiver.close();
  // Their answers can only come over this connection, so waiting would only run into the idle limit.
  llm_proxy::release_all_llm_requests(*pending_llm, "connection_closed", "connector websocket connection closed");
  socket->close();
  return outcome;
}

}  // namespace tc::app
