/*
 * Takes records out of the connector in a fixed order: the id is claimed in flight, the line is
 * appended to the journal, and only then is the message queued. Single posts and batches share the
 * claim, release and queueing helpers; outbox_queue offers the queueing step alone for records
 * already on file. The send-failure flag in the state is common to all of them: once it is set,
 * later records are still journaled but no longer queued.
 */
#include "journal/outbox.h"

#include "common/json.h"
#include "common/log.h"
#include "journal/journal.h"
#include "common/trace.h"

namespace tc::journal {

const OutboxRoad kTaskEventRoad{"task_event_journaled", "task_event_queued_ws",
                                "task.event queued locally after websocket send failure: ",
                                server::InFlight::Journal::events};
const OutboxRoad kCommandAckRoad{"", "task_command_ack_queued_ws", "task.command status send failed: ",
                                 server::InFlight::Journal::command_acks};

namespace {

std::string elapsed_detail(const SendTrace& trace, std::chrono::steady_clock::time_point started) {
  return trace.detail + " elapsed_ms=" + std::to_string(elapsed_ms(started));
}

// Queues; `journaled` holds trace lines not written yet, which go out with
// the queued trace in one write, or alone before any notice.
bool queue_after(const server::ConnectorLink& link, JournalState& state, const OutboxRoad& road, std::string message,
                 std::optional<SendTrace> trace, std::chrono::steady_clock::time_point started,
                 const std::optional<std::string>& in_flight_id, std::string journaled) {
  // Empties the string after writing it, so a second call cannot write the same lines twice.
  auto flush = [&] {
    if (!journaled.empty()) write_stderr_raw(journaled);
    journaled.clear();
  };
  // Giving the claim back leaves the record to a replay pass; a claim kept here would stand for a
  // message that was never queued.
  if (state.send_failed()) {
    if (in_flight_id) state.in_flight->release(road.journal, *in_flight_id);
    flush();
    return false;
  }
  // Kept for the queued trace; the queue takes the message's own copy.
  std::optional<SendTrace> queued_trace;
  if (trace && !road.queued_phase.empty()) queued_trace = trace;
  server::InFlightTag tag;
  if (in_flight_id) tag = server::InFlightTag{state.in_flight, road.journal, *in_flight_id};
  auto queued = server::ws_send_text(link, std::move(message), std::move(trace), std::move(tag));
  if (!queued) {
    if (in_flight_id) state.in_flight->release(road.journal, *in_flight_id);
    flush();
    if (state.mark_send_failed()) write_stderr_line(std::string(road.failure_notice) + queued.error().plain());
    return false;
  }
  // Measured from the same start as the journaled phase, so the two elapsed values of one record
  // can be compared.
  if (queued_trace)
    append_connector_trace(journaled, queued_trace->command_id, road.queued_phase, elapsed_detail(*queued_trace, started));
  flush();
  return true;
}

}  // namespace

// Claims nothing itself: a caller that passes an in-flight id has claimed it before.
bool outbox_queue(const server::ConnectorLink& link, JournalState& state, const OutboxRoad& road, std::string message,
                  std::optional<SendTrace> trace, std::chrono::steady_clock::time_point started,
                  const std::optional<std::string>& in_flight_id) {
  return queue_after(link, state, road, std::move(message), std::move(trace), started, in_flight_id, {});
}

namespace {

// Claimed before the line exists, so that a replay pass reading the journal
// meanwhile leaves this event to us.
void claim(JournalState& state, const OutboxRoad& road, const OutboxPost& post) {
  // The result is dropped: the post goes on whatever the claim answers.
  if (post.in_flight_id)
    (void)state.in_flight->claim(road.journal, *post.in_flight_id, std::chrono::steady_clock::now(), {});
}

void release(JournalState& state, const OutboxRoad& road, const OutboxPost& post) {
  if (post.in_flight_id) state.in_flight->release(road.journal, *post.in_flight_id);
}

// Runs only after the append succeeded. The journaled trace is built before post.trace is moved
// into the queueing call. The queue's answer is dropped, because the post counts as done once its
// line is on file.
void journaled(const server::ConnectorLink& link, JournalState& state, const OutboxRoad& road, OutboxPost post) {
  const auto started = post.started.value_or(std::chrono::steady_clock::now());
  std::string traces;
  if (!road.journaled_phase.empty())
    append_connector_trace(traces, post.trace.command_id, road.journaled_phase, elapsed_detail(post.trace, started));
  (void)queue_after(link, state, road, std::move(post.message), std::move(post.trace), started, post.in_flight_id,
                    std::move(traces));
}

}  // namespace

Result<void> outbox_post(const server::ConnectorLink& link, JournalState& state, const OutboxRoad& road, OutboxPost post) {
  claim(state, road, post);
  // The post is still whole here, so release can read its id; it is moved from only after the
  // append.
  if (auto appended = append_line(post.journal, post.journal_line ? *post.journal_line : post.message); !appended) {
    release(state, road, post);
    return appended;
  }
  journaled(link, state, road, std::move(post));
  return {};
}

// Only the first post's path is used, so all posts must name the same journal. Posts A, B and C
// are handed over as "A\nB\nC", with no line feed at the end, just as outbox_post hands over its
// single line.
Result<void> outbox_post_batch(const server::ConnectorLink& link, JournalState& state, const OutboxRoad& road,
                               std::vector<OutboxPost> posts, const std::function<void(std::size_t)>& before_each) {
  if (posts.empty()) return {};
  std::string lines;
  for (const auto& post : posts) {
    claim(state, road, post);
    if (!lines.empty()) lines.push_back('\n');
    lines += post.journal_line ? *post.journal_line : post.message;
  }
  if (auto appended = append_line(posts.front().journal, lines); !appended) {
    for (const auto& post : posts) release(state, road, post);
    return appended;
  }
  // A failed queueing does not end the loop: the remaining posts are on file too, so each still
  // gets its before_each call and its journaled trace.
  for (std::size_t i = 0; i < posts.size(); ++i) {
    if (before_each) before_each(i);
    journaled(link, state, road, std::move(posts[i]));
  }
  return {};
}

}  // namespace tc::journal
