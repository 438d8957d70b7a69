/*
 * Follows journal records from the file to the send queue and on to their acknowledgement, after
 * which they are no longer pending. A Fixture joins a JournalState to a link whose receiving end
 * the test drains in place of the connection. Draining alone does not count as sending: a test
 * calls went_out on a message to say so, and replay decides by that whether a record may go again.
 * The replay loop tests run on a second thread behind a gate that opens on an answer or at its
 * deadline, and they join that thread before the fixture goes away.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stop_token>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "journal/outbox.h"
#include "journal/command_ack.h"
#include "journal/journal.h"
#include "journal/pending_index.h"
#include "journal/sync.h"
#include "support/capture_stderr.h"
#include "support/harness.h"
#include "support/journal_fixture.h"

namespace tc {
using namespace tc::journal;
namespace {

using namespace std::chrono_literals;

// The base class is constructed before this member's initializer runs, so the state is built from
// paths that are already filled in.
struct Fixture : test::JournalFixture {
  std::shared_ptr<JournalState> state = std::make_shared<JournalState>(paths, "run-1", 1);
};

using test::trace_phases;

TEST(JournalSync, MessageListsPendingSummariesInJournalOrder) {
  Fixture f;
  EXPECT_EQ(dump_compact(build_journal_sync(*f.state)), R"({"type":"journal.sync","events":[],"command_acks":[]})");
  f.event("e1", 3);
  f.event("e2", 4);
  f.ack("a1", 3, "c1", "task_session_lock_busy");
  // This line goes straight into the file, past the state, which has already built one message.
  // The next build must notice the change and leave e1 out.
  ASSERT_TRUE(append_line(f.paths.acks, "e1"));
  EXPECT_EQ(dump_compact(build_journal_sync(*f.state)),
            R"({"type":"journal.sync","events":[{"event_id":"e2","task_id":4,"event_type":"run","status":"running","connector_command_id":"c"}],)"
            R"("command_acks":[{"ack_id":"a1","task_id":3,"connector_command_id":"c1","status":"running","reason":"task_session_lock_busy"}]})");
}

TEST(EventAck, WritebackErrorsAndAcknowledgements) {
  // A writeback_error member counts by its presence: in the second case null is still recorded and
  // traced. The acks line depends on event_id alone, which must be a string without a line break,
  // because the file holds one id a line and "a\nb" would read back as two. Spaces in an id are
  // written as they came. The handler returns true even when there is no usable id.
  struct Case {
    const char* message;
    const char* record;  // writeback-errors.jsonl line without received_at, or ""
    const char* trace;
    const char* acks;
  } cases[] = {
      {R"({"type":"task.event.ack","event_id":"e1","task_id":4})", "", "", "e1\n"},
      {R"({"event_id":" e2 ","task_id":4,"writeback_error":null})",
       R"({"type":"writeback_error_ack","task_id":4,"event_id":" e2 ","writeback_error":null)",
       "task_event_ack_writeback_error task_id=4 event_id= e2  writeback_error=null", " e2 \n"},
      {R"({"task_id":"7","writeback_error":{"code":"x"}})",
       R"({"type":"writeback_error_ack","task_id":"7","event_id":null,"writeback_error":{"code":"x"})",
       R"(task_event_ack_writeback_error task_id=0 event_id=- writeback_error={"code":"x"})", ""},
      {R"({"event_id":5})", "", "", ""},
      {R"({"event_id":"a\nb"})", "", "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    test::StderrCapture err;
    ASSERT_TRUE(handle_task_event_ack(*f.state, Json::parse(c.message))) << c.message;
    // A missing file and an empty one are treated alike, so a case expecting no text does not care
    // whether the handler created the file.
    std::string wb = std::filesystem::exists(f.paths.writeback_errors) ? test::read_file(f.paths.writeback_errors) : "";
    if (*c.record) {
      // received_at varies with the clock, so the record is matched by its beginning and its UTC
      // ending; that is why the expected records lack their closing brace.
      EXPECT_TRUE(wb.starts_with(std::string(c.record) + ",\"received_at\":\"")) << wb;
      EXPECT_TRUE(wb.ends_with("+00:00\"}\n")) << wb;
    } else {
      EXPECT_EQ(wb, "") << c.message;
    }
    EXPECT_EQ(trace_phases(err.lines()), *c.trace ? std::vector<std::string>{c.trace} : std::vector<std::string>{});
    std::string acks = std::filesystem::exists(f.paths.acks) ? test::read_file(f.paths.acks) : "";
    EXPECT_EQ(acks, c.acks) << c.message;
  }
  Fixture f;
  ASSERT_TRUE(handle_command_ack_ack(*f.state, Json::parse(R"({"ack_id":"a9"})")));
  // A numeric ack_id is taken without an error but adds nothing, so the file below holds a9 alone.
  ASSERT_TRUE(handle_command_ack_ack(*f.state, Json::parse(R"({"ack_id":9})")));
  EXPECT_EQ(test::read_file(f.paths.command_ack_acks), "a9\n");
}

TEST(EventAck, DeferredLinesKeepTheirPlaceInTheFile) {
  Fixture f;
  ASSERT_TRUE(handle_task_event_ack_deferred(*f.state, Json::parse(R"({"type":"task.event.ack","event_id":"e1"})")));
  ASSERT_TRUE(handle_task_event_ack_deferred(*f.state, Json::parse(R"({"type":"task.event.ack","event_id":"e2"})")));
  // Both calls reported success, yet nothing is on disk: deferred ids wait in the state until a
  // flush or another append to the same file.
  EXPECT_FALSE(std::filesystem::exists(f.paths.acks));
  ASSERT_TRUE(ack_events(*f.state, {"e3"}));  // an append to the same file writes what waits first
  ASSERT_TRUE(handle_task_event_ack_deferred(*f.state, Json::parse(R"({"type":"task.event.ack","event_id":"e4"})")));
  // e4 was deferred after that append, so it is still waiting.
  EXPECT_EQ(test::read_file(f.paths.acks), "e1\ne2\ne3\n");
  ASSERT_TRUE(flush_task_event_acks(*f.state));
  // The second flush finds nothing waiting and must succeed without writing e4 again.
  ASSERT_TRUE(flush_task_event_acks(*f.state));
  EXPECT_EQ(test::read_file(f.paths.acks), "e1\ne2\ne3\ne4\n");
  // No event was journaled here, so acknowledgements for unknown ids must not create pending
  // entries.
  EXPECT_TRUE(pending_events(*f.state).empty());
}

TEST(EventAck, QuickPathTakesOnlyPlainAcknowledgements) {
  // A null id means the quick path must decline the frame. It does so for valid frames as well,
  // when they hold an escape, a non-ASCII byte, a repeated member or a writeback_error, which
  // needs the record that the full handler writes. Spaces and line breaks between tokens are no
  // obstacle.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"task.event.ack","event_id":"e1","task_id":4})", "e1"},
      {" { \"event_id\" : \"e 2\" ,\n\"type\":\"task.event.ack\", \"task_id\": -12 } ", "e 2"},
      {R"({"type":"task.event.ack","event_id":""})", ""},
      {R"({"type":"task.event.ack","event_id":"e\u0031"})", nullptr},
      {R"({"type":"task.event.ack","event_id":"e1","writeback_error":null})", nullptr},
      {R"({"type":"task.event.ack","event_id":"e1","event_id":"e2"})", nullptr},
      {R"({"type":"task.event.ack","event_id":5})", nullptr},
      {R"({"type":"task.event.ack","event_id":"e1","task_id":04})", nullptr},
      {R"({"type":"task.event.ack","event_id":"e1","task_id":4.0})", nullptr},
      {R"({"type":"task.event.ack","event_id":"e1"} x)", nullptr},
      {R"({"type":"task.event.ack","event_id":"e1",})", nullptr},
      {R"({"type":"task.event.ack"})", nullptr},
      {R"({"type":"task.cancel","event_id":"e1"})", nullptr},
      {"{\"type\":\"task.event.ack\",\"event_id\":\"caf\xC3\xA9\"}", nullptr},
  };
  for (auto [frame, id] : cases) {
    Fixture f;
    auto quick = quick_task_event_ack(*f.state, frame);
    // The outer optional tells whether the quick path took the frame, the inner bool whether
    // handling it succeeded.
    ASSERT_EQ(quick.has_value(), id != nullptr) << frame;
    if (!quick) continue;
    ASSERT_TRUE(*quick) << frame;
    // An id taken this way may still be waiting like a deferred one, so it is flushed before the
    // file is read.
    ASSERT_TRUE(flush_task_event_acks(*f.state));
    // A second journal takes the same frame through the full handler, so that the two files can be
    // compared byte for byte.
    Fixture slow;
    ASSERT_TRUE(handle_task_event_ack(*slow.state, Json::parse(frame)));
    EXPECT_EQ(test::read_file(f.paths.acks), test::read_file(slow.paths.acks)) << frame;
    EXPECT_EQ(test::read_file(f.paths.acks), std::string(id) + "\n");
  }
}

TEST(Outbox, BatchJournalsInOneGoThenQueuesAndTracesInOrder) {
  Fixture f;
  std::filesystem::create_directories(f.paths.events.parent_path());
  // The text has no final newline. The batch must end that line first, or e1 would be glued to it
  // and neither would parse; hence "torn\n" in the check below.
  test::write_file(f.paths.events, "torn");  // a line cut short by a crash
  std::vector<OutboxPost> posts;
  for (const char* id : {"e1", "e2", "e3"})
    posts.push_back(OutboxPost{f.state->events_path, std::string(R"({"event_id":")") + id + "\"}", std::nullopt,
                               SendTrace{"c", std::string("event_id=") + id}, std::string(id), std::nullopt});
  test::StderrCapture err;
  {
    StderrHold hold;  // as a task thread holds its lines: they go out in one write, in order
    // The callback runs for each post just before that post is queued: at i = 1 the queue holds e1
    // alone, while the file already has all three records.
    ASSERT_TRUE(outbox_post_batch(f.ends.link, *f.state, kTaskEventRoad, std::move(posts), [&](std::size_t i) {
      EXPECT_EQ(f.ends.receiver.size(), i) << "nothing is queued before every line is written";
      EXPECT_EQ(test::read_file(f.paths.events), "torn\n{\"event_id\":\"e1\"}\n{\"event_id\":\"e2\"}\n{\"event_id\":\"e3\"}\n");
      write_stderr_line("before " + std::to_string(i));
    }));
    // Still inside the hold's scope, so the trace lines are buffered; they come out when hold is
    // destroyed at the closing brace.
    EXPECT_TRUE(err.lines().empty());
  }
  EXPECT_EQ(f.sent(), (std::vector<std::string>{R"({"event_id":"e1"})", R"({"event_id":"e2"})", R"({"event_id":"e3"})"}));
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    std::string id = "e" + std::to_string(i + 1);
    expected.push_back("before " + std::to_string(i));
    expected.push_back("task_event_journaled event_id=" + id);
    expected.push_back("task_event_queued_ws event_id=" + id);
  }
  std::vector<std::string> got;
  // The elapsed time differs from run to run, so it is cut off to allow an exact comparison.
  for (const auto& line : trace_phases(err.lines())) got.push_back(std::regex_replace(line, std::regex(" elapsed_ms=\\d+$"), ""));
  EXPECT_EQ(got, expected);
}

TEST(Replay, SendsRecordsAsStoredAndAcknowledgementsWithTypeFirst) {
  Fixture f;
  f.event("e1", 1);
  f.ack("a1", 1, "c1", "task_session_lock_busy");
  std::string line = test::read_file(f.paths.events);
  // The stored line ends in a newline that is not part of the message sent.
  line.pop_back();
  test::StderrCapture err;
  replay_journal(f.ends.link, *f.state);
  auto items = f.ends.receiver.drain();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].json_text, line);
  EXPECT_FALSE(items[0].trace);
  EXPECT_EQ(items[1].json_text,
            R"({"type":"task.command.ack","ack_id":"a1","task_id":1,"connector_command_id":"c1","status":"running",)"
            R"("created_at":"2025-03-04T10:15:12+00:00","reason":"task_session_lock_busy"})");
  EXPECT_EQ(items[1].trace->detail, "task_id=1 status=running");
  EXPECT_EQ(trace_phases(err.lines()).size(), 1u);  // the acknowledgement's queued trace; none for the event
}

TEST(Replay, ClosedQueuePausesOnceForTheConnection) {
  Fixture f;
  f.event("e1", 1);
  f.event("e2", 1);
  f.ack("a1", 1, "c1");
  // With the receiver closed, sending fails while the journal files remain usable.
  f.ends.receiver.close();
  test::StderrCapture err;
  replay_journal(f.ends.link, *f.state);
  // The first pass marked the state as failed, so this one must stay silent: three records and two
  // passes give a single line.
  replay_journal(f.ends.link, *f.state);
  EXPECT_EQ(err.lines(),
            std::vector<std::string>{"task.event replay paused after websocket send failure: connector websocket writer stopped"});
  EXPECT_TRUE(f.state->send_failed());
}

// A pass re-sends an event of this connection only once it has had a whole
// period to be acknowledged after it went out, and never while a copy waits
// in the queue; the acknowledgement ends its tracking.
TEST(Replay, LeavesEventsInFlightAlone) {
  Fixture f;
  f.event("e1", 1);
  f.event("e2", 1);
  replay_journal(f.ends.link, *f.state, 1h);  // not sent on this connection yet
  auto first = f.ends.receiver.drain();
  ASSERT_EQ(first.size(), 2u);
  // A period of zero makes any copy that went out overdue at once. The queue is empty too, as
  // first holds the drained messages, so only their not having gone out keeps this pass from
  // sending.
  replay_journal(f.ends.link, *f.state, 0ms);
  EXPECT_EQ(f.ends.receiver.size(), 0u) << "both copies still wait to go out";
  // Only e1 is reported as sent. The copy of e2 counts as waiting from here on, which is why the
  // later pass returns one message and not two.
  first[0].went_out(std::chrono::steady_clock::now());
  replay_journal(f.ends.link, *f.state, 1h);
  EXPECT_EQ(f.ends.receiver.size(), 0u) << "e1 went out less than a period ago";
  replay_journal(f.ends.link, *f.state, 0ms);
  auto again = f.ends.receiver.drain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].json_text.find("\"e1\""), std::string::npos);
  // Sending e1 again replaces its tracking rather than adding to it, and e2 is still tracked, so
  // the count stays at two.
  EXPECT_EQ(f.state->in_flight->size(), 2u);
  ASSERT_TRUE(handle_task_event_ack(*f.state, Json{{"type", "task.event.ack"}, {"event_id", "e1"}}));
  // The spaces around the id must not keep it from matching e2, or its tracking would remain and
  // the size below would be 1.
  ASSERT_TRUE(ack_events(*f.state, {" e2 "}));
  EXPECT_EQ(f.state->in_flight->size(), 0u);
  // With a zero period nothing but the two acknowledgements can hold the events back.
  replay_journal(f.ends.link, *f.state, 0ms);
  EXPECT_EQ(f.ends.receiver.size(), 0u);
}

// The same for a command acknowledgement: a pass that comes while the
// server's answer to the live copy may be on its way sends nothing more.
TEST(Replay, LeavesCommandAcknowledgementsInFlightAlone) {
  Fixture f;
  test::StderrCapture err;
  ASSERT_TRUE(record_command_ack(f.ends.link, *f.state, 1, "c1", "running"));
  ASSERT_TRUE(record_command_ack(f.ends.link, *f.state, 1, "c1", "completed"));
  // Recording has already queued both acknowledgements, so a pass that ignored the waiting copies
  // would raise the count below to four.
  replay_journal(f.ends.link, *f.state, 0ms);
  auto live = f.ends.receiver.drain();
  ASSERT_EQ(live.size(), 2u) << "the live copies alone: they still waited to go out";
  for (auto& m : live) m.went_out(std::chrono::steady_clock::now());
  replay_journal(f.ends.link, *f.state, 1h);
  EXPECT_EQ(f.ends.receiver.size(), 0u) << "they went out less than a period ago";
  // The id is made when the acknowledgement is recorded, so the test has to read it from the
  // message.
  const std::string answered = Json::parse(live[0].json_text)["ack_id"];
  ASSERT_TRUE(handle_command_ack_ack(*f.state, Json{{"type", "task.command.ack.ack"}, {"ack_id", answered}}));
  EXPECT_EQ(f.state->in_flight->size(), 1u);
  // Of the two only the "completed" one is still tracked, and a zero period makes it due at once.
  replay_journal(f.ends.link, *f.state, 0ms);
  auto again = f.ends.receiver.drain();
  ASSERT_EQ(again.size(), 1u) << "the unanswered one, once its period is over";
  EXPECT_EQ(again[0].json_text.find(answered), std::string::npos);
  EXPECT_NE(again[0].json_text.find("\"status\":\"completed\""), std::string::npos) << again[0].json_text;
}

TEST(JournalSyncGate, AnsweredOnceFromTwoThreads) {
  auto gate = journal::make_journal_sync_gate();
  EXPECT_GT(gate->deadline, std::chrono::steady_clock::now() + 4s);
  std::atomic<int> opened{0};
  // answer() returns true just for the call that opens the gate, so the sum over two racing calls
  // must be exactly 1, whichever thread wins.
  std::thread a([&] { opened += gate->answer(); });
  std::thread b([&] { opened += gate->answer(); });
  a.join();
  b.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_TRUE(gate->is_answered());
}

TEST(ReplayLoop, OpensTheGateAtTheDeadlineThenReplaysEveryPass) {
  Fixture f;
  f.event("e1", 1);
  // Nobody answers this gate, so the loop itself has to open it after 100 ms.
  JournalSyncGate gate(std::chrono::steady_clock::now() + 100ms);
  std::atomic<bool> running{true};
  test::StderrCapture err;
  std::thread replay([&] { run_journal_replay_loop(f.ends.link, running, gate, *f.state, 20ms); });
  std::vector<server::OutgoingMessage> got;
  while (got.size() < 3) {
    auto m = f.ends.receiver.recv_timeout(30s);
    ASSERT_TRUE(m);
    // Without this report the copy would count as still waiting, the loop would not send e1 again,
    // and the next receive would run into its 30 seconds.
    m->went_out(std::chrono::steady_clock::now());  // as the connection loop does
    got.push_back(std::move(*m));
  }
  running = false;
  replay.join();
  EXPECT_TRUE(gate.is_answered());
  auto lines = err.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "journal.sync timed out; falling back to local replay");
  // The loop marks the gate as answered when it times out, so later passes do not report the
  // timeout again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "journal.sync timed out; falling back to local replay"), 1);
  for (const auto& m : got) EXPECT_NE(m.json_text.find("\"e1\""), std::string::npos);
}

TEST(ReplayLoop, NothingBeforeAnAnswerOrTheDeadline) {
  Fixture f;
  f.event("e1", 1);
  JournalSyncGate gate(std::chrono::steady_clock::now() + 1h);
  std::atomic<bool> running{true};
  std::thread replay([&] { run_journal_replay_loop(f.ends.link, running, gate, *f.state, 5ms); });
  // 50 ms is about ten periods of 5 ms, enough for a loop that ignored the gate to have queued e1.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.ends.receiver.size(), 0u);
  gate.answer();
  EXPECT_TRUE(f.ends.receiver.recv_timeout(30s));
  running = false;
  replay.join();
}

// A start takes the index files on trust; when the reading of the rest finds
// the journal changed behind them, what that leaves pending goes out at once,
// not a period later. A stop request ends the loop's sleep at once too.
TEST(ReplayLoop, WhatTheStartFindsChangedGoesOutAtOnceAndAStopEndsTheSleep) {
  Fixture f;
  // Pads the number so that the ids all have one length: 150 gives 100150 behind six zeros, and
  // 900000 gives 1000000 behind five.
  auto id = [](int i) {
    std::string n = std::to_string(100000 + i);
    return "6f1c0d2e-1b2a-4c3d-8e4f-" + std::string(12 - n.size(), '0') + n;
  };
  std::string events, acks;
  // Each event gets its acknowledgement, so nothing is pending until one id is rewritten below.
  for (int i = 0; i < 3000; ++i) {
    events += R"({"type":"task.event","event_id":")" + id(i) + R"(","seq":)" + std::to_string(i + 1) + "}\n";
    acks += id(i) + "\n";
  }
  test::write_file(f.paths.events, events);
  test::write_file(f.paths.acks, acks);
  detail::PendingIndex(f.paths.events, f.paths.acks, "event_id", {1, 1, 1}).pending();  // writes the index file
  // An acknowledged id rewritten in place, where the start's samples miss it.
  events.replace(events.find(id(150)), id(150).size(), id(900000));
  // Both ids are equally long, so the file keeps its size and its line offsets; only the content
  // shows the change. id(900000) has no acknowledgement, which makes it the one pending event.
  test::write_file(f.paths.events, events);

  JournalSyncGate gate(std::chrono::steady_clock::now() + 1h);
  gate.answer();
  std::atomic<bool> running{true};
  std::stop_source stop;
  // The period is an hour, so a message that arrives within the hang limit cannot come from a
  // later periodic pass.
  std::thread replay([&] { run_journal_replay_loop(f.ends.link, running, gate, *f.state, 1h, stop.get_token()); });
  auto sent = f.ends.receiver.recv_timeout(test::kHangLimit);
  // Cleared before the stop request, so that the loop finds it false when the request wakes it.
  running = false;
  stop.request_stop();
  replay.join();  // without the stop request, an hour from now
  // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->json_text.find(id(900000)), std::string::npos) << sent->json_text;
}

}  // namespace
}  // namespace tc
