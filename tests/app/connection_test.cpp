/*
 * Runs the connector's websocket session loop against a scripted endpoint and checks what it
 * sends, routes, logs and returns. Each test builds a Session, which connects at once, queues
 * messages on the link or registers model calls, and then lets run() block until the script
 * closes, drops or resets the connection. Afterwards the test reads the endpoint's recorded
 * frames, the captured stderr and the shared connector state. Messages may be queued before the
 * loop starts, since the link exists from construction; once it has ended, the link refuses more.
 */
#include "app/connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "llm_proxy/pending_llm.h"
#include "support/ws_fake.h"
#include "support/capture_stderr.h"
#include "task/connector_state.h"

namespace tc {
using namespace tc::server;
namespace {

using namespace std::chrono_literals;
using test::FakeWsEndpoint;

// One connection to a scripted endpoint, with the records the run loop would make.
struct Session {
  explicit Session(const Json& script) : fake(script) {
    auto socket = server::ws::WebSocket::connect(fake.url("/api/coding/ws/connector"));
    // A constructor cannot use ASSERT, which returns from the function, so a failed connect is
    // thrown and GoogleTest reports it as a failure of the test.
    if (!socket) throw std::runtime_error(socket.error().full());
    ws = std::move(*socket);
    LinkEnds ends = make_connector_link();
    link = ends.link;
    receiver = std::move(ends.receiver);
    state = task::make_connector_state(journal::journal_paths(dir.path() / "reliability"), "run-1", 1);
    gate = journal::make_journal_sync_gate();
  }

  // Moves the socket and the receiver into the loop, so a Session can run only once. The link
  // stays behind, which lets tests check that sending fails afterwards.
  Result<void> run(std::chrono::milliseconds idle = app::kIdleReadTimeout) {
    // An empty answer keeps the tests from looking at any runtime installed on the machine.
    RuntimeProbe probe = [](const config::ConnectorConfig&) { return Json::object(); };
    auto config = std::make_shared<config::SharedConfig>(dir.path() / "config.json", config::ConnectorConfig{});
    return app::run_ws_session(config, std::move(ws), std::move(receiver), link, state, gate, probe, idle);
  }

  // The text frames the endpoint recorded from the connector, in order; pongs and other opcodes
  // are left out.
  std::vector<std::string> client_texts() const {
    std::vector<std::string> out;
    for (auto& e : fake.events_of("frame"))
      if (e["opcode"] == "text") out.push_back(e["data"]);
    return out;
  }

  // Members are destroyed in reverse order: the state and any socket not yet run go before the
  // endpoint, and the directory holding the journal paths goes last.
  test::TempDir dir;
  FakeWsEndpoint fake;
  std::unique_ptr<server::ws::WebSocket> ws;
  ConnectorLink link;
  WriterReceiver receiver;
  std::shared_ptr<task::ConnectorState> state;
  std::shared_ptr<journal::JournalSyncGate> gate;
};

Json msg(const std::string& type) { return Json{{"type", type}}; }

TEST(ConnectionLoop, SendsWhatIsQueuedAnswersPingsAndIgnoresWhatItCannotUse) {
  // The script first waits for the second queued message, then puts unusable input between two
  // pings: broken JSON, an array, a non-string or absent type, types with the wrong case or a
  // leading space, a binary frame and an unasked pong. The answer to p-2 proves the loop survived
  // all of it.
  Session s(Json{{"steps",
                  {{{"op", "expect"}, {"contains", "second"}},
                   {{"op", "ping"}, {"data", "p-1"}},
                   {{"op", "expect"}, {"kind", "pong"}, {"data", "p-1"}},
                   {{"op", "text"}, {"data", "not json {"}},
                   {{"op", "text"}, {"data", "[1,2]"}},
                   {{"op", "json"}, {"message", {{"type", 5}}}},
                   {{"op", "json"}, {"message", {{"no_type", true}}}},
                   {{"op", "json"}, {"message", msg("TASK.GC")}},
                   {{"op", "json"}, {"message", msg(" task.gc")}},
                   {{"op", "json"}, {"message", msg("something.new")}},
                   {{"op", "binary"}, {"hex", "0102"}},
                   {{"op", "pong"}, {"data", "unasked"}},
                   {{"op", "ping"}, {"data", "p-2"}},
                   {{"op", "expect"}, {"kind", "pong"}, {"data", "p-2"}},
                   {{"op", "close"}, {"code", 1000}}}}});
  ASSERT_TRUE(ws_send_json(s.link, Json{{"type", "heartbeat"}, {"n", "first"}}));
  test::StderrCapture err;
  // Only this message carries a trace, so it alone should produce a stderr line.
  ASSERT_TRUE(ws_send_json(s.link, Json{{"type", "journal.sync"}, {"n", "second"}},
                           SendTrace{"cmd-7", "task_id=7 status=running"}));
  auto outcome = s.run();
  ASSERT_TRUE(outcome) << outcome.error().full();

  // Exact strings: messages leave in the order queued, with their keys in the order written.
  EXPECT_EQ(s.client_texts(), (std::vector<std::string>{R"({"type":"heartbeat","n":"first"})",
                                                        R"({"type":"journal.sync","n":"second"})"}));
  std::vector<std::string> pongs;
  for (auto& e : s.fake.events_of("frame"))
    if (e["opcode"] == "pong") pongs.push_back(e["data"]);
  EXPECT_EQ(pongs, (std::vector<std::string>{"p-1", "p-2"}));

  auto lines = err.lines();
  // A single line also means that the untraced heartbeat and the ignored input logged nothing.
  ASSERT_EQ(lines.size(), 1u) << err.text();
  EXPECT_TRUE(lines[0].starts_with("connector_trace ts=")) << lines[0];
  EXPECT_NE(lines[0].find(" command_id=cmd-7 phase=ws_writer_sent task_id=7 status=running queue_ms="),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" send_ms="), std::string::npos);
  EXPECT_FALSE(s.state->send_failed());

  // With the session over nobody takes from the queue, so a late message is refused instead of
  // being silently lost.
  auto after = ws_send_json(s.link, msg("late"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().plain(), "connector websocket writer stopped");
}

TEST(ConnectionLoop, RoutesModelAnswersAndReleasesCallsWhenItEnds) {
  Session s(Json{{"steps",
                  {{{"op", "json"},
                    {"message", {{"type", "llm.response.delta"}, {"request_id", "llm-1-1"}, {"delta", "hi"}, {"x", 1}}}},
                   {{"op", "json"}, {"message", {{"type", "llm.response.delta"}, {"request_id", 5}}}},
                   {{"op", "json"}, {"message", {{"type", "llm.response.delta"}}}},
                   {{"op", "json"}, {"message", {{"type", "llm.response.done"}, {"request_id", "llm-1-1"}}}},
                   {{"op", "json"}, {"message", {{"type", "llm.response.done"}, {"request_id", "llm-1-1"}}}},
                   {{"op", "json"}, {"message", {{"type", "llm.response.done"}, {"request_id", "unknown"}}}},
                   {{"op", "json"}, {"message", {{"type", "llm.response.Heartbeat"}, {"request_id", "llm-1-2"}}}},
                   {{"op", "close"}, {"code", 1000}}}}});
  // Both calls must be registered before the loop runs, because an answer with an unregistered
  // request_id, like "unknown" in the script, is dropped. The loop runs on this thread, so the
  // answers wait in these receivers until it returns.
  auto answered = llm_proxy::register_pending_llm_request(*s.state->pending_llm, "llm-1-1", "cmd-1", 1);
  auto waiting = llm_proxy::register_pending_llm_request(*s.state->pending_llm, "llm-1-2", "cmd-2", 2);
  ASSERT_TRUE(s.run());

  auto first = answered.try_recv();
  ASSERT_TRUE(first);
  // The delta arrives whole, including the extra field "x"; the deltas with a numeric or missing
  // request_id reach no one.
  EXPECT_EQ(dump_compact(*first), R"({"type":"llm.response.delta","request_id":"llm-1-1","delta":"hi","x":1})");
  auto done = answered.try_recv();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["type"], "llm.response.done");
  EXPECT_FALSE(answered.try_recv()) << "the second done is dropped";
  // The first done closes the channel, which is why the second finds no call to go to.
  EXPECT_TRUE(answered.disconnected());

  auto beat = waiting.try_recv();
  ASSERT_TRUE(beat);
  // This type is handed on as it came and does not finish the call, so llm-1-2 is still pending
  // when the server closes.
  EXPECT_EQ((*beat)["type"], "llm.response.Heartbeat");
  auto released = waiting.try_recv();
  ASSERT_TRUE(released) << "a call still waiting is answered when the connection ends";
  // Built by the connector, not the server: the task_id 2 comes from the registration above, so
  // the caller gets an error instead of waiting for an answer that cannot come.
  EXPECT_EQ(dump_compact(*released),
            R"({"type":"llm.response.error","request_id":"llm-1-2","task_id":2,"code":"connection_closed","error":"connector websocket connection closed"})");
  EXPECT_TRUE(waiting.disconnected());
  EXPECT_EQ(s.state->pending_llm->size(), 0u);
}

TEST(ConnectionLoop, AMessageQueuedByAnotherThreadWakesTheRead) {
  Session s(Json{{"steps", {{{"op", "expect"}, {"data", "{\"type\":\"from.thread\"}"}}, {{"op", "close"}}}}});
  // The thread copies the link and touches nothing else of the Session. The pause gives the loop
  // time to enter its read, so that the message has to interrupt it.
  std::thread producer([link = s.link] {
    std::this_thread::sleep_for(200ms);
    (void)ws_send_json(link, msg("from.thread"));
  });
  // Without the wake-up the loop would sit in this read for an hour.
  auto outcome = s.run(std::chrono::hours(1));
  // Joined before the assertion, since destroying a joinable thread ends the whole program.
  producer.join();
  ASSERT_TRUE(outcome) << outcome.error().full();
}

TEST(ConnectionLoop, EndsWithTheReadErrorWhenTheServerGoesAway) {
  Session s(Json{{"steps", {{{"op", "drop"}}}}});
  auto outcome = s.run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().full(), "websocket connection closed without a close frame");
  // Losing the connection while reading is not a failed send, so the flag stays clear even though
  // the session returns an error.
  EXPECT_FALSE(s.state->send_failed());
  EXPECT_FALSE(ws_send_json(s.link, msg("late")));
}

TEST(ConnectionLoop, AFailedSendSetsTheFlagAndIsReportedOnce) {
  Session s(Json{{"steps", {{{"op", "reset"}}}}});
  // Far more than the socket buffers hold, so the write is still going when the reset comes.
  ASSERT_TRUE(ws_send_json(s.link, Json{{"type", "big"}, {"data", std::string(32 << 20, 'x')}}));
  // Queued behind the large write and traced: had it been sent, its trace would add a second
  // stderr line and break the count below.
  ASSERT_TRUE(ws_send_json(s.link, msg("behind"), SendTrace{"c", "d"}));
  test::StderrCapture err;
  auto outcome = s.run();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(s.state->send_failed());
  auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u) << err.text();
  // The logged line and the returned error carry the same text, and the prefix checked next shows
  // that the write error is reported, not a read error caused by the same reset.
  EXPECT_EQ(lines[0], "connector websocket send failed: " + outcome.error().full());
  EXPECT_TRUE(outcome.error().full().starts_with("websocket write failed: ")) << outcome.error().full();
}

}  // namespace
}  // namespace tc
