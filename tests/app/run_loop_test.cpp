// `run` as a user starts it: the built binary against the fake workbench.
#include "app/run_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "common/text.h"
#include "common/unicode.h"
#include "journal/journal.h"
#include "platform/host.h"
#include "server/api.h"
#include "run_loop_fixture.h"
#include "support/scripted_runtime.h"

namespace tc {
namespace {

using namespace run_loop_fixture;

// A URL's scheme is read in any case: a server given as "HTTP://..." at
// login is reached over its WebSocket as well as over its REST calls.
TEST_F(RunLoop, ServerGivenWithAnUpperCaseSchemeIsReachedOverItsWebSocket) {
  FakeWorkbench fake;
  Home home(std::nullopt);
  std::string server = fake.base_url();
  server.replace(0, server.find("://"), ascii_upper(server.substr(0, server.find("://"))));
  auto login = home.run({"login", "--server", server, "--token", kToken}, &fake);
  ASSERT_EQ(login.exit_code, 0) << login.err;
  // Set after the login, which needs no WebSocket script; the log path it names is where
  // `ws_events` reads below.
  fake.set_script(ws_script(home, Json{{"replies", sync_reply()},
                                       {"steps",
                                        {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                                         {{"op", "close"}, {"code", 1000}}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_no_token(r);
  EXPECT_NE(r.err.find("connector online: "), std::string::npos) << r.err;
  EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log);
  EXPECT_EQ(fake.requests_to("POST", "/api/coding/connector/devices").size(), 1u);
}

// Follows one connection from its start to a normal close: the device is announced over REST, the
// socket is upgraded, a heartbeat goes out, then journal.sync. The ping comes after the sync, so
// its pong shows that the connector still reads and answers once its opening messages are out.
TEST_F(RunLoop, OnceAnnouncesItselfSyncsTheJournalAndEndsCleanlyOnClose) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  fake.set_script(ws_script(home, Json{{"replies", sync_reply()},
                                       {"steps",
                                        {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                                         {{"op", "ping"}, {"data", "still there?"}},
                                         {{"op", "expect"}, {"kind", "pong"}, {"data", "still there?"}},
                                         {{"op", "close"}, {"code", 1000}}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_no_token(r);
  EXPECT_NE(r.out.find("synced device 'Desk & Co'"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("connector online: Desk & Co (dev-1) build=" + std::string(server::kConnectorVersionText) + "\n"),
            std::string::npos)
      << r.err;
  // A close frame from the server is an ordinary end, so nothing may be reported as a loop error.
  EXPECT_EQ(r.err.find("connector loop error"), std::string::npos);
  // The journal directory is there after a run that had no task.
  EXPECT_TRUE(std::filesystem::is_directory(home.config.parent_path() / "reliability"));

  ASSERT_EQ(fake.requests_to("POST", "/api/coding/connector/devices").size(), 1u);
  auto upgrades = home.ws_events("request");
  ASSERT_EQ(upgrades.size(), 1u);
  // The label has to be percent-encoded: a bare "&" in "Desk & Co" would end the label's value at
  // "Desk " and begin another query parameter.
  EXPECT_EQ(upgrades[0]["query"], std::string("device_id=dev-1&token=") + kToken + "&label=Desk%20%26%20Co");

  auto sent = home.sent_messages();
  // An assertion that stops the test, because the first two messages are indexed below.
  ASSERT_GE(sent.size(), 2u);
  const Json& status = sent[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  // The expected names are not in alphabetical order, so this holds the order of the keys on the
  // wire as well as their set. A new heartbeat field has to be added here in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "label", "platform", "connector_version", "capabilities",
                                            "runtime_status", "active_command"}));
  EXPECT_EQ(status["type"], "heartbeat");
  EXPECT_EQ(status["label"], "Desk & Co");
  EXPECT_EQ(status["platform"], std::string(platform::platform_name()));  // "windows" for the .exe
  // Only the number is held, so a capability that is added or dropped changes this line, while one
  // swapped for another passes.
  EXPECT_EQ(status["capabilities"].size(), 24u);
  EXPECT_TRUE(status["runtime_status"].is_object());
  EXPECT_TRUE(status["active_command"].is_null());
  // The heartbeat goes first, so the server knows the device's state before it is asked about the
  // journal.
  EXPECT_EQ(sent[1]["type"], "journal.sync");
}

// The upgrade URL carries the token in its query, and a refused upgrade prints that URL. The whole
// of standard error is compared, so neither a second line nor an unredacted copy can slip in
// beside the expected text.
TEST_F(RunLoop, OnceReportsFailuresWithTheUrlRedacted) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  fake.set_script(ws_script(home, Json{{"refuse", 403}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 1);
  expect_no_token(r);
  std::string url = "ws://127.0.0.1:" + std::to_string(fake.port()) +
                    "/api/coding/ws/connector?device_id=dev-1&token=<redacted>&label=Desk%20%26%20Co";
  // The failed step comes first and its reason follows on an indented line. The label stays
  // encoded in the printed URL, and only the token's value is replaced.
  EXPECT_EQ(r.err, "error: failed to connect connector websocket " + url +
                       "\n  caused by: websocket upgrade refused: HTTP 403 Forbidden\n");

  // With a null server the run ends before any connection, so no fake is passed. The journal
  // directory is made even so, which means it is set up before the pairing is checked.
  Home unpaired(std::nullopt);
  auto u = unpaired.run({"run", "--once"});
  EXPECT_EQ(u.exit_code, 1);
  EXPECT_EQ(u.err, "error: connector is not paired; run tessaryn-connector login first\n");
  EXPECT_TRUE(std::filesystem::is_directory(unpaired.config.parent_path() / "reliability"));
}

// Each case breaks the connection in a different way after the opening messages. With --once the
// break is the result of the process: exit code 1 and the reason as the last text on standard
// error. The cases share one home, so the pending event also has to outlive three runs in a row.
TEST_F(RunLoop, OnceEndsWithTheErrorOfABrokenConnectionAndKeepsTheJournal) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  auto events = home.config.parent_path() / "reliability" / "events.jsonl";
  std::string record = R"({"type":"task.event","event_id":"ev-1","run_id":"old","seq":4,"task_id":9,)"
                       R"("event_type":"run","payload":{"connector_command_id":"c-9"},"status":"running"})";
  // No script in this test acknowledges the event, so nothing gives the connector a reason to drop
  // it from the journal.
  test::write_file(events, record + "\n");
  // `steps` holds just the breaking part, which is appended to the common opening, and `error` is
  // the exact text expected after "error: ". The raw steps hand bytes to the socket as they are,
  // which is how a malformed frame can be sent at all. The limit in the last message, 67108864
  // bytes, is 64 * 1024 * 1024.
  struct Case {
    const char* name;
    Json steps;
    const char* error;
  } cases[] = {
      {"garbage", Json::array({{{"op", "raw"}, {"hex", "ff00"}}}), "websocket protocol error: reserved bits set"},
      {"closed mid-frame", Json::array({{{"op", "raw"}, {"hex", "817e0400616263"}}, {{"op", "drop"}}}),
       "websocket connection closed in the middle of a frame"},
      {"huge frame", Json::array({{{"op", "raw"}, {"hex", "817f0000000100000000"}}}),
       "websocket message exceeds the limit of 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Once the connector's first messages are out, so the end meets the loop in its read.
    Json steps = Json::array({{{"op", "expect"}, {"contains", "\"journal.sync\""}}});
    for (const auto& step : c.steps) steps.push_back(step);
    // Replaces the previous case's script, while the fake, the home and its log stay the same.
    fake.set_script(ws_script(home, Json{{"steps", steps}}));
    auto r = home.run({"run", "--once"}, &fake);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Finds the first "error: " and compares everything from there to the end, so the online line
    // before it does not matter but any text after the error fails the case.
    auto at = r.err.find("error: ");
    // Without this stop, `substr` would be given npos and throw std::out_of_range, hiding the
    // output that explains the failure.
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at), std::string("error: ") + c.error + "\n") << r.err;
    expect_no_token(r);
    // Compared byte for byte: a replay that goes unanswered neither removes the record nor writes
    // it a second time.
    EXPECT_EQ(test::read_file(events), record + "\n");
  }
}

// Arrays nested `depth` deep: "[[[...]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Sends one connection a row of things it has to ignore, then checks that ordinary work goes on.
// The journal starts with a pending event that is nested too deep and one that is fine; only the
// second may reach the server. The exchanges after the noise are the proof: a replayed event, its
// acknowledgement, a workspace reply and a pong.
TEST_F(RunLoop, SurvivesWhatItCanIgnoreAndReplaysUnacknowledgedEvents) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  auto reliability = home.config.parent_path() / "reliability";
  // A pending line nested far too deep is skipped alone, at every connection.
  test::write_file(reliability / "events.jsonl",
                   R"({"type":"task.event","event_id":"ev-deep","run_id":"old","seq":3,"task_id":9,)"
                   R"("event_type":"run","payload":)" + nested(100000) + R"(,"status":"running"})" "\n"
                   R"({"type":"task.event","event_id":"ev-1","run_id":"old","seq":4,"task_id":9,)"
                   R"("event_type":"run","payload":{"connector_command_id":"c-9"},"status":"running"})"
                   "\n");
  // So is a message nested too deep; a deep context bundle never reaches a prompt.
  std::string deep_ack = R"({"type":"task.event.ack","event_id":"ev-1","extra":)" + nested(100000) + "}";
  // A start that would otherwise be well formed, so its depth is the reason it is dropped: 20000
  // arrays inside two objects, far beyond the 512 levels named in the warning. Had it been taken,
  // "task.start received" would appear on standard error.
  std::string deep_start = R"({"type":"task.start","task_id":5,"connector_command_id":"c-5","prompt":"p",)"
                           R"("context_bundle":{"a":)" + nested(20000) + "}}";
  // The noise comes before the expectations on purpose, since a connection that failed on it could
  // not give the later answers. The workspace.tree step names a workspace that is not configured
  // and waits only for the request id, so a refusal satisfies it as well as a tree would. The last
  // ping shows that the loop still reads after all of it.
  fake.set_script(ws_script(
      home, Json{{"replies", sync_reply()},
                 {"steps",
                  {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                   {{"op", "text"}, {"data", deep_ack}},
                   {{"op", "text"}, {"data", deep_start}},
                   {{"op", "text"}, {"data", "not json"}},
                   {{"op", "binary"}, {"hex", "00"}},
                   {{"op", "json"}, {"message", {{"type", "no.such.type"}}}},
                   {{"op", "json"}, {"message", {{"type", "llm.response.delta"}, {"request_id", "nobody"}}}},
                   {{"op", "burst"}, {"count", 200}, {"data", "{\"type\":\"burst\",\"i\":{i}}"}},
                   {{"op", "expect"}, {"contains", "\"event_id\":\"ev-1\""}},
                   {{"op", "json"}, {"message", {{"type", "task.event.ack"}, {"event_id", "ev-1"}}}},
                   {{"op", "json"},
                    {"message", {{"type", "workspace.tree"}, {"request_id", "rq-1"}, {"workspace_fingerprint", "sha256:0"}}}},
                   {{"op", "expect"}, {"contains", "\"request_id\":\"rq-1\""}},
                   {{"op", "ping"}, {"data", "after"}},
                   {{"op", "expect"}, {"kind", "pong"}, {"data", "after"}},
                   {{"op", "close"}, {"code", 1000}}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log);
  // One line, although two acknowledgements named ev-1: the deep one was discarded as a whole, and
  // the plain one was recorded.
  EXPECT_EQ(test::read_file(reliability / "acks.log"), "ev-1\n");
  const std::string ignored = "ignored a server message nested deeper than 512 levels\n";
  auto first = r.err.find(ignored);
  ASSERT_NE(first, std::string::npos) << r.err;
  // Searching again from one character past the first match finds a second warning: one is for the
  // deep acknowledgement, one for the deep start. A single warning would mean that one of them was
  // handled in some other way.
  EXPECT_NE(r.err.find(ignored, first + 1), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("task.start received"), std::string::npos) << r.err;
  // The deep event must be absent both as a replayed message and from the journal summary in
  // journal.sync. Naming it there would offer the server an event that the connector does not
  // send.
  for (auto& m : home.sent_messages()) {
    EXPECT_NE(m.value("event_id", ""), "ev-deep");
    if (m["type"] == "journal.sync") {
      EXPECT_EQ(dump_compact(m).find("ev-deep"), std::string::npos);
    }
  }
}

// An error raised while a message is handled is not swallowed: it ends the connection and, with
// --once, the process with exit code 1. This differs from messages of an unknown type or too deep
// a nesting, which are skipped.
TEST_F(RunLoop, AHandlerErrorEndsTheConnection) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  // The 3000 ms sleep holds back the server's close. Without it the close could reach the
  // connector first, and a clean end with code 0 would hide the handler's error.
  fake.set_script(ws_script(home, Json{{"steps",
                                        {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                                         {{"op", "json"}, {"message", {{"type", "task.cancel"}, {"connector_command_id", "c"}}}},
                                         {{"op", "sleep"}, {"ms", 3000}},
                                         {{"op", "close"}, {"code", 1000}}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: task.cancel missing task_id"), std::string::npos) << r.err;
}

// Probes the runtime, tries a switch that lacks its provider, then makes one that works. Each
// request waits for the reply to the one before it, so the order is fixed. A switch that takes
// effect has to show in four places: the reply, a fresh heartbeat, the console output and the
// stored configuration.
TEST_F(RunLoop, AnswersRuntimeRequestsAndAnnouncesASwitch) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  auto bin = home.dir / "bin";
  // Stands in for the command-line program that the switch has to find by itself, as the
  // configuration names no command.
  test::write_runtime(bin / "claude", test::RuntimeScript().out("claude 2.1.0 (test)"));
  auto request = [](const char* type, const char* id, std::optional<std::string> provider = std::nullopt) {
    Json m = {{"type", type}, {"request_id", id}};
    // With no provider given the key is left out altogether, which is the case that "s0" tests; an
    // empty text would be another input.
    if (provider) m["provider"] = *provider;
    return Json{{"op", "json"}, {"message", m}};
  };
  auto reply_to = [](const char* id) {
    return Json{{"op", "expect"}, {"contains", std::string("\"request_id\":\"") + id + "\""}};
  };
  fake.set_script(ws_script(home, Json{{"steps",
                                        {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                                         request("runtime.probe", "p1"),
                                         reply_to("p1"),
                                         request("runtime.set", "s0"),
                                         reply_to("s0"),
                                         request("runtime.set", "s1", " Claude "),
                                         reply_to("s1"),
                                         {{"op", "expect"}, {"contains", "\"type\":\"heartbeat\""}},
                                         {{"op", "close"}, {"code", 1000}}}}}));
  test::RunOptions o;
  o.env = {{"PATH", test::path_with(bin)}};
  auto r = test::run_connector(home.dir.path(), {"--config", home.config.string(), "run", "--once"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log);

  std::map<std::string, Json> replies;
  std::vector<Json> heartbeats;
  for (auto& m : home.sent_messages()) {
    // A later reply with the same id would overwrite an earlier one, so this map cannot show
    // duplicates. Heartbeats have no request id and are kept in order.
    if (m["type"] == "workspace.response") replies[m["request_id"]] = m;
    if (m["type"] == "heartbeat") heartbeats.push_back(m);
  }
  EXPECT_EQ(replies["p1"]["ok"], true);
  // The configuration has no runtime entry, so this is the provider the connector falls back to.
  EXPECT_EQ(replies["p1"]["payload"]["provider"], "deepseek-tui");
  EXPECT_EQ(replies["s0"]["ok"], false);
  EXPECT_EQ(replies["s0"]["reason"], "runtime.set missing provider");
  EXPECT_EQ(replies["s1"]["ok"], true) << replies["s1"].dump();
  // The request said " Claude ": surrounding blanks and letter case are ignored, and the short
  // name is mapped to the provider's full id before it is stored.
  EXPECT_EQ(replies["s1"]["payload"]["provider"], "claude-code");
  // Exactly two: the refused "s0" changed nothing and so must not announce anything.
  ASSERT_EQ(heartbeats.size(), 2u) << "one at connect, one after the kept switch";
  EXPECT_EQ(heartbeats[1]["runtime_status"]["provider"], "claude-code");

  EXPECT_NE(r.out.find("runtime provider set to claude-code (command auto-detected)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("runtime switch failed: provider=<missing> cli=local runtime error=runtime.set missing provider\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("runtime switch completed: provider=claude-code cli=Claude Code status=ready "
                       "command_configured=true\n"),
            std::string::npos)
      << r.err;
  // Read back from the disk, because a switch kept only in memory would be lost at the next start.
  auto stored = parse_json(test::read_file(home.config));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["runtime"]["provider"], "claude-code");
}

// A runtime whose --version takes its time holds up neither pings nor the
// workspace requests behind it; the requests that depend on an earlier one
// still see what it did, and every request is answered once.
TEST_F(RunLoop, SlowRequestsRunBesideTheLoopInTheirOrder) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  auto bin = home.dir / "bin";
  auto marker = home.dir / "version-asked";
  // --version answers once the server has had the pong and the tree.
  auto release = home.dir / "release";
  // The runtime blocks until the test creates `release`. The slow phase therefore lasts as long as
  // the test needs, with no guess at a sleep time.
  test::write_runtime(bin / "claude",
                      test::RuntimeScript().touch(marker).wait_for(release).out("claude 2.1.0 (test)"));
  auto later = home.dir / "later";
  // The workspace is not in the configuration. It exists for the connector only after "w1" has
  // saved it, so "t1" and "r1" succeed only if they run after "w1".
  test::write_file(later / "notes.txt", "x");
  auto request = [](Json m) { return Json{{"op", "json"}, {"message", std::move(m)}}; };
  auto reply_to = [](const char* id) {
    return Json{{"op", "expect"}, {"contains", std::string("\"request_id\":\"") + id + "\""}};
  };
  // The requests are sent back to back without waiting for replies, so their order is up to the
  // connector. The script waits for "p1", which cannot be answered before the blocked "s1", and
  // the 300 ms after it leave room for replies still on their way and for a wrongly repeated one.
  fake.set_script(ws_script(
      home, Json{{"steps",
                  {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                   request({{"type", "runtime.set"}, {"request_id", "s1"}, {"provider", "claude-code"}}),
                   request({{"type", "runtime.probe"}, {"request_id", "p1"}}),
                   request({{"type", "workspace.probe"}, {"request_id", "w1"}, {"path", later.string()},
                            {"label", "later"}, {"save", true}}),
                   request({{"type", "workspace.tree"}, {"request_id", "t1"}, {"workspace_fingerprint", "later"}}),
                   request({{"type", "workspace.read"}, {"request_id", "r1"}, {"workspace_fingerprint", "later"},
                            {"path", "notes.txt"}}),
                   request({{"type", "git.status"}, {"request_id", "g1"}, {"workspace_fingerprint", "nowhere"}}),
                   {{"op", "ping"}, {"data", "meanwhile"}},
                   reply_to("p1"),
                   {{"op", "sleep"}, {"ms", 300}},
                   {{"op", "close"}, {"code", 1000}}}}}));
  // `run_connector` returns only when the process ends, and the process cannot end before this
  // test releases the runtime, so it needs a thread of its own.
  auto running = std::async(std::launch::async, [&] {
    test::RunOptions o;
    o.env = {{"PATH", test::path_with(bin)}};
    return test::run_connector(home.dir.path(), {"--config", home.config.string(), "run", "--once"}, o);
  });
  // Whichever of the two comes first.
  EXPECT_TRUE(test::eventually([&] {
    auto frames = home.ws_events("frame");
    auto messages = home.sent_messages();
    return std::any_of(frames.begin(), frames.end(), [](const Json& e) { return e.value("opcode", "") == "pong"; }) &&
           std::any_of(messages.begin(), messages.end(), [](const Json& m) { return m.value("request_id", "") == "t1"; });
  }));
  // Written even if the wait above failed, which is why that check does not stop the test: leaving
  // early would destroy the future, whose destructor waits for a connector that is still held up
  // by its runtime.
  test::write_file(release, "");
  auto r = running.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log);

  // What the client sent, in order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Json>> replies;
  // The raw frames are read here because `order` has to place the pong among the replies, and a
  // pong is not a message.
  for (auto& e : home.ws_events("frame")) {
    if (e["opcode"] == "pong") order.push_back("pong");
    if (e["opcode"] != "text") continue;
    auto m = parse_json(e["data"].get<std::string>());
    if (m && (*m)["type"] == "workspace.response") {
      order.push_back((*m)["request_id"]);
      replies[(*m)["request_id"]].push_back(*m);
    }
  }
  // Checked before the positions are compared, since a reply that never came would otherwise look
  // like a very late one.
  for (const char* id : {"s1", "p1", "w1", "t1", "r1", "g1"}) EXPECT_EQ(replies[id].size(), 1u) << id;
  // Gives the position of the first match. Something missing gets the size of the list, which is
  // past every real position: a missing pong fails its comparison, but a missing "s1" would pass,
  // and the count above catches that.
  auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  // The switch was still probing while the loop answered the ping and the tree.
  ASSERT_TRUE(std::filesystem::exists(marker));
  // Holds up only if the loop answers pings while the switch waits on the runtime; a loop that ran
  // the switch itself would send the pong after "s1".
  EXPECT_LT(at("pong"), at("s1"));
  EXPECT_LT(at("t1"), at("s1"));
  // The probe came after the switch and saw it; the tree and the read found
  // the workspace the probe before them saved.
  EXPECT_LT(at("s1"), at("p1"));
  // Before the switch this would have been the default, "deepseek-tui", so the value shows that
  // the probe saw the switch's result. `at(0)` throws when there was no reply, where `[0]` would
  // be undefined.
  EXPECT_EQ(replies["p1"].at(0)["payload"]["provider"], "claude-code");
  EXPECT_EQ(replies["w1"].at(0)["ok"], true);
  EXPECT_EQ(replies["t1"].at(0)["ok"], true) << replies["t1"].at(0).dump();
  EXPECT_EQ(replies["t1"].at(0)["payload"]["tree"]["children"][0]["name"], "notes.txt");
  EXPECT_EQ(replies["r1"].at(0)["ok"], true) << replies["r1"].at(0).dump();
  // A request that fails gets its reply like the others, with the reason in it.
  EXPECT_EQ(replies["g1"].at(0)["reason"], "workspace not found: nowhere");
}

// A task from the server runs on the scripted runtime and comes back as
// acknowledgements and journaled task events over the same connection.
// The connection of a --once run ends while a task's runtime is at work:
// the task thread ends before the exit, so the exit neither aborts under it
// nor loses its closing, which waits in the journal for the next start.
TEST_F(RunLoop, OnceEndsTheTaskThatOutlivesItsConnectionBeforeItExits) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  auto project = home.dir / "project";
  std::filesystem::create_directories(project);
  // Answers --version at once, then works for a second, so the close that follows the "running"
  // status arrives while the runtime is busy.
  auto runtime = test::write_runtime(home.dir / "bin" / "deepseek-tui",
                                     test::RuntimeScript()
                                         .version("deepseek-tui 0.8.40")
                                         .sleep_ms(1000)
                                         .out(R"({"type":"content","content":"late"})"));
  Json doc = config_doc(fake.base_url());
  doc["workspaces"] = Json::array({{{"label", "project"}, {"path", path_utf8(project)}, {"fingerprint", "sha256:p"}}});
  doc["runtime"] = {{"provider", "deepseek-tui"}, {"command", path_utf8(runtime)}};
  test::write_file(home.config, dump_pretty(doc));
  Json start = {{"type", "task.start"}, {"task_id", 78}, {"connector_command_id", "cmd-78"},
                {"workspace_fingerprint", "sha256:p"}, {"prompt", "take your time"}};
  // The close waits for "running", because a close sent straight after the start could arrive
  // before the task had begun.
  fake.set_script(ws_script(home, Json{{"steps",
                                        {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                                         {{"op", "json"}, {"message", start}},
                                         {{"op", "expect"}, {"contains", "\"status\":\"running\""}},
                                         {{"op", "close"}, {"code", 1000}}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The result is looked up in the journal, since the connection was already closed when the task
  // ended and cannot show it.
  auto records = journal::read_jsonl(home.config.parent_path() / "reliability" / "commands.jsonl");
  ASSERT_TRUE(records) << r.err;
  auto status = journal::latest_command_status(*records, "cmd-78");
  ASSERT_TRUE(status) << r.err;
  // Completed, or stopped when a loaded machine made it outlast the wait.
  EXPECT_NE(*status, "running") << r.err;
}

// The plain path of a task: the server sends a start, the connector runs the configured runtime,
// turns its output lines into events and closes the command with an acknowledgement. One output
// line is nested far beyond what is parsed, and the task has to get past it to the answer that
// follows.
TEST_F(RunLoop, RunsATaskFromTheServerEndToEnd) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  auto project = home.dir / "project";
  std::filesystem::create_directories(project);
  auto runtime = home.dir / "bin" / "deepseek-tui";
  // A line nested far too deep is taken as text that is not JSON.
  auto deep_line = home.dir / "deep.txt";
  test::write_file(deep_line, R"({"type":"metadata","meta":)" + nested(100000) + "}\n");
  // The deep line stands between the session metadata and the answer, so the answer can be seen
  // only if reading goes on after it.
  runtime = test::write_runtime(runtime, test::RuntimeScript()
                                             .version("deepseek-tui 0.8.40")
                                             .out(R"({"type":"metadata","meta":{"session_id":"sess-1"}})")
                                             .cat(deep_line)
                                             .out(R"({"type":"content","content":"all done"})"));
  // Replaces the configuration that Home wrote. The workspace's fingerprint has to equal the one
  // in the start message, as that is how the task is given its directory.
  Json doc = config_doc(fake.base_url());
  doc["workspaces"] = Json::array({{{"label", "project"}, {"path", project.string()}, {"fingerprint", "sha256:p"}}});
  doc["runtime"] = {{"provider", "deepseek-tui"}, {"command", runtime.string()}};
  test::write_file(home.config, dump_pretty(doc));
  Json start = {{"type", "task.start"}, {"task_id", 77}, {"connector_command_id", "cmd-77"},
                {"workspace_fingerprint", "sha256:p"}, {"prompt", "say done"}};
  // The fake closes only after the final acknowledgement. Closing at "all done" could cut off the
  // status that the checks below look for.
  fake.set_script(ws_script(home, Json{{"steps",
                                        {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                                         {{"op", "json"}, {"message", start}},
                                         {{"op", "expect"}, {"contains", "all done"}},
                                         // The closing acknowledgement (an event payload can say "completed" too).
                                         {{"op", "expect"},
                                          {"contains", "\"connector_command_id\":\"cmd-77\",\"status\":\"completed\""}},
                                         {{"op", "close"}, {"code", 1000}}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log);
  EXPECT_NE(r.err.find("task.start received: task_id=77\n"), std::string::npos) << r.err;
  expect_no_token(r);

  // Keeps each status once, in the order of its first appearance, so that repeats from a replay do
  // not count but a wrong order or an extra status does.
  std::vector<std::string> acks;
  bool answer_seen = false;
  for (auto& m : home.sent_messages()) {
    // The fake acknowledges nothing: on a slow run replay sends one again.
    if (m["type"] == "task.command.ack" && std::find(acks.begin(), acks.end(), m.value("status", "")) == acks.end())
      acks.push_back(m.value("status", ""));
    if (m["type"] == "task.event" && m["task_id"] == 77 && m["payload"].value("content", "") == "all done")
      answer_seen = true;
  }
  EXPECT_TRUE(answer_seen);
  EXPECT_EQ(acks, (std::vector<std::string>{"running", "completed"}));
  // Every event sent was journaled first.
  auto events = test::read_file(home.config.parent_path() / "reliability" / "events.jsonl");
  // The event is still in the file after it was sent, as the fake never acknowledged it.
  EXPECT_NE(events.find("all done"), std::string::npos);
}


// A runtime in local-proxy mode makes its model calls through the connector:
// streamed tool calls keep apart, a server error is an error event, and a
// runtime that hangs up mid-answer has its call cancelled on the server.
TEST_F(RunLoop, ModelCallsOfARuntimeGoThroughTheLocalProxy) {
  // The runtime makes three model calls, and each goes out as an llm.request over the WebSocket
  // and comes back to the runtime as a streamed HTTP answer. The three scripted replies cover two
  // tool calls, a server error, and an answer that the runtime abandons halfway.
  FakeWorkbench fake;
  Home home(fake.base_url());
  auto project = home.dir / "project";
  std::filesystem::create_directories(project);
  auto runtime = home.dir / "bin" / "deepseek-tui";
  // Each call's raw HTTP answer comes back as one content line.
  runtime = test::write_runtime(runtime, test::RuntimeScript().version("deepseek-tui 0.8.40").model_call().model_call().model_call("partial"));
  Json doc = config_doc(fake.base_url());
  doc["workspaces"] = Json::array({{{"label", "project"}, {"path", project.string()}, {"fingerprint", "sha256:p"}}});
  // The mode is switched on through the runtime's own environment in the configuration, not
  // through that of the connector.
  doc["runtime"] = {{"provider", "deepseek-tui"},
                    {"command", runtime.string()},
                    {"env", {{"TESSARYN_DEEPSEEK_LLM_MODE", "local-proxy"}}}};
  test::write_file(home.config, dump_pretty(doc));
  // The connector chooses the request ids while it runs, so the script can only hold a
  // placeholder, which the fake has to fill in for the reply to reach its call.
  auto answer = [](Json m) {
    m["request_id"] = "{request_id}";
    return m;
  };
  Json tool_calls = Json::array(
      {answer({{"type", "llm.response.tool_call"}, {"tool_call", {{"id", "c1"}, {"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}}),
       answer({{"type", "llm.response.tool_call"}, {"tool_call", {{"id", "c2"}, {"name", "list_dir"}, {"arguments", "{\"path\":\".\"}"}}}}),
       answer({{"type", "llm.response.done"}})});
  Json server_error = Json::array({answer({{"type", "llm.response.error"}, {"error", "quota exceeded"}, {"code", "quota"}})});
  // There is no closing message after this delta, so the call is still open when the runtime hangs
  // up. A finished call would leave nothing to cancel.
  Json partial = Json::array({answer({{"type", "llm.response.delta"}, {"delta", "partial"}})});
  Json start = {{"type", "task.start"}, {"task_id", 78}, {"connector_command_id", "cmd-78"},
                {"workspace_fingerprint", "sha256:p"}, {"prompt", "use tools"}};
  // The replies are matched to the requests by their order: the first llm.request gets the tool
  // calls, the second the error, the third the partial text. The steps expect the cancel before
  // the command's completion.
  fake.set_script(ws_script(
      home, Json{{"replies_each", {{"llm.request", {tool_calls, server_error, partial}}}},
                 {"steps",
                  {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                   {{"op", "json"}, {"message", start}},
                   {{"op", "expect"}, {"contains", "\"type\":\"llm.cancel\""}},
                   {{"op", "expect"},
                    {"contains", "\"connector_command_id\":\"cmd-78\",\"status\":\"completed\""}},
                   {{"op", "close"}, {"code", 1000}}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log) << r.err;
  expect_no_token(r);

  std::vector<std::string> request_ids, answers;
  // Holds the event ids already seen. `insert` reports false for a repeat, and the loop skips it,
  // so a replay cannot make three answers look like four.
  std::set<std::string> events;
  Json cancel;
  for (auto& m : home.sent_messages()) {
    if (m["type"] == "llm.request") request_ids.push_back(m["request_id"]);
    if (m["type"] == "llm.cancel") cancel = m;
    // The fake acknowledges no event: on a slow run replay sends some again.
    if (m["type"] == "task.event" && !events.insert(m.value("event_id", "")).second) continue;
    // Not every event has a text as its content, and reading another kind into a string would
    // throw.
    if (m["type"] == "task.event" && m["payload"].contains("content") && m["payload"]["content"].is_string()) {
      std::string content = m["payload"]["content"];
      // Picks out the raw HTTP answers from the runtime's other content by their status line.
      if (content.starts_with("HTTP/1.1")) answers.push_back(content);
    }
  }
  // The two assertions protect the fixed positions used below; the third request id is needed for
  // the expected cancel.
  ASSERT_EQ(request_ids.size(), 3u);
  ASSERT_EQ(answers.size(), 3u) << r.err;
  // Each tool call has its own index, 0 for "c1" and 1 for "c2". With the same index a client
  // would join the pieces of both into a single call.
  EXPECT_NE(answers[0].find("\"delta\":{\"role\":\"assistant\",\"tool_calls\":[{\"index\":0,\"id\":\"c1\""),
            std::string::npos)
      << answers[0];
  EXPECT_NE(answers[0].find("\"tool_calls\":[{\"index\":1,\"id\":\"c2\""), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("\"finish_reason\":\"tool_calls\""), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find("data: {\"error\":{\"message\":\"quota exceeded\",\"code\":\"quota\"}}\n\n"),
            std::string::npos)
      << answers[1];
  // A failed stream gets the same end marker as a good one, so a client that reads up to the
  // marker does not hang after an error.
  EXPECT_TRUE(answers[1].ends_with("data: [DONE]\n\n")) << answers[1];
  // Only the third id is listed: the first call was finished and the second had failed, so neither
  // may be cancelled. The whole message is compared, so a further field would fail this too.
  EXPECT_EQ(cancel, (Json{{"type", "llm.cancel"},
                          {"task_id", 78},
                          {"connector_command_id", "cmd-78"},
                          {"request_ids", {request_ids[2]}}}));
}

// Two things about the start of a connection: a redirect of the upgrade request is followed, and
// an event that the server reports as settled in its journal.sync.result is not sent again. Of the
// two pending events only ev-2 may be replayed.
TEST_F(RunLoop, HonoursJournalSyncResultAndFollowsAHandshakeRedirect) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  auto reliability = home.config.parent_path() / "reliability";
  auto event = [](const char* id, int seq) {
    return std::string(R"({"type":"task.event","event_id":")") + id + R"(","run_id":"old","seq":)" +
           std::to_string(seq) + R"(,"task_id":9,"event_type":"run","payload":{"connector_command_id":"c-9"},)"
           R"("status":"running"})" "\n";
  };
  test::write_file(reliability / "events.jsonl", event("ev-1", 1) + event("ev-2", 2));
  // Tells the connector that the server already has ev-1; ev-2 is left out and so stays pending.
  Json result = {{"event_gc", Json::array({{{"event_id", "ev-1"}}})}};
  // The entries are used one for each upgrade request, so the redirect is the first and the
  // scripted session the second. The 300 ms after ev-2 give a mistaken replay of ev-1 time to show
  // up in the log.
  fake.set_script(ws_script(
      home, Json{{"connections",
                  {{{"redirect", {{"status", 307}, {"location", "/api/coding/ws/connector?hop=1"}}}},
                   {{"replies", sync_reply(result)},
                    {"steps",
                     {{{"op", "expect"}, {"contains", "\"event_id\":\"ev-2\""}},
                      {{"op", "sleep"}, {"ms", 300}},
                      {{"op", "close"}, {"code", 1000}}}}}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto upgrades = home.ws_events("request");
  // Two requests within one --once run: following the redirect belongs to the same attempt to
  // connect and does not count as its end.
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[1]["target"], "/api/coding/ws/connector?hop=1");
  EXPECT_TRUE(home.ws_events("expect_failed").empty());
  for (auto& m : home.sent_messages()) {
    if (m["type"] == "task.event") {
      EXPECT_EQ(m["event_id"], "ev-2") << "ev-1 was acknowledged by journal.sync.result";
    }
  }
  // Settling an event through the sync leaves the same record as a task.event.ack would, so the
  // next start will not replay it either.
  EXPECT_EQ(test::read_file(reliability / "acks.log"), "ev-1\n");
}

// Without --once each end is followed by a new attempt. The four scripted connections are a drop
// without a close frame, a normal close, a refused upgrade, and one that stays open. The first and
// third are failures to report; the second is not.
TEST_F(RunLoop, ReconnectsAfterEveryEnd) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  fake.set_script(ws_script(
      home, Json{{"connections",
                  {{{"steps", {{{"op", "expect"}, {"contains", "\"journal.sync\""}}, {{"op", "drop"}}}}},
                   {{"steps", {{{"op", "expect"}, {"contains", "\"journal.sync\""}}, {{"op", "close"}, {"code", 1000}}}}},
                   {{"refuse", 503}},
                   {{"steps", {{{"op", "expect"}, {"contains", "\"journal.sync\""}}}}}}}}));
  // Without --once the process runs until it is ended; the harness ends it
  // once the fourth connection is online.
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  test::RunOptions o;
  // Sets the pause before each new attempt to 200 ms, so the three pauses in this script add up to
  // about 0.6 s.
  o.env["TESSARYN_RECONNECT_PAUSE_MS"] = "200";
  // Both conditions are needed. The fourth request appears in the log before the connector has
  // said that it is online, and only three of the four connections ever get that far, as the
  // refused one does not.
  o.stop_when = [&](const test::RunResult& so_far) {
    return home.ws_events("request").size() >= 4 && count(so_far.err, "connector online: ") >= 3;
  };
  auto r = home.run({"run"}, &fake, o);
  // The harness's code for a process that did not exit by itself; a code from the connector would
  // mean that it had given up.
  EXPECT_EQ(r.exit_code, -1) << "still running when it was stopped";
  expect_no_token(r);
  EXPECT_GE(home.ws_events("request").size(), 4u) << r.err;
  EXPECT_GE(count(r.err, "connector online: "), 3u) << r.err;
  EXPECT_NE(r.err.find("connector loop error: websocket connection closed without a close frame\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("connector loop error: failed to connect connector websocket ws://"), std::string::npos)
      << r.err;
  // The drop and the refusal give one line each. A third would mean that the normal close was
  // treated as an error.
  EXPECT_EQ(count(r.err, "connector loop error: "), 2u) << "a close frame is not reported\n" << r.err;
  // The device is announced again before every attempt, the refused one included, so there are at
  // least as many posts as connections.
  EXPECT_GE(fake.requests_to("POST", "/api/coding/connector/devices").size(), 4u);
}

// The same exchange over TLS, and before it a run that does not know the test authority and so has
// to fail. Without that first run, a connector that accepted any certificate would pass the
// second.
TEST_F(RunLoop, StaysOnlineOverTls) {
  FakeWorkbench::Options options;
  options.tls = true;
  FakeWorkbench fake(options);
  Home home(fake.base_url());
  fake.set_script(ws_script(home, Json{{"replies", sync_reply()},
                                       {"steps",
                                        {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                                         {{"op", "ping"}, {"data", "tls"}},
                                         {{"op", "expect"}, {"kind", "pong"}, {"data", "tls"}},
                                         {{"op", "close"}, {"code", 1000}}}}}));
  // Without the test authority the certificate is refused. First: on
  // Windows, trusting it (client_env) puts it into the user's store.
  Home untrusting(fake.base_url());
  test::RunOptions o;
  // Called directly and not through `home.run`, because handing over the fake is what makes the
  // connector trust its authority.
  auto refused = test::run_connector(untrusting.dir.path(), {"--config", untrusting.config.string(), "run", "--once"}, o);
  EXPECT_EQ(refused.exit_code, 1);
  expect_no_token(refused);
  // The script writes to the log of `home`, whichever home connects, so this is the right log to
  // look at for the untrusting run: no upgrade request, and with it no token, got past the failed
  // handshake.
  EXPECT_TRUE(home.ws_events("request").empty());

  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_no_token(r);
  // The refused run added no request, so the single one belongs to the trusted run.
  ASSERT_EQ(home.ws_events("request").size(), 1u);
}


}  // namespace
}  // namespace tc
