/*
 * Covers the way of a task event from its payload to the journal and the websocket queue. An event
 * takes the next sequence number, has any writeback block in its source text turned into an
 * action, is cut if it is too large, and is journaled before it is traced and queued. A journal
 * failure therefore stops everything, while a failed send still counts as success because the
 * event is on disk. The tests read the journal file, the queue and stderr side by side, so they
 * also fix the order of the steps and the exact text.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "common/json.h"
#include "journal/journal.h"
#include "journal/sync.h"
#include "server/websocket.h"
#include "support/capture_stderr.h"
#include "support/harness.h"
#include "task/connector_state.h"
#include "task/task_event.h"

namespace tc {
using namespace tc::task;
namespace {

TEST(WritebackAction, BlockRulesTable) {
  // A block labelled with a writeback name needs only a JSON object, and the label is added as its
  // action unless it has one; json and unlabelled blocks must name the action themselves, in exact
  // case, as action or kind. A python block, or an unlabelled one without a usable action, ends
  // the search, so a good block after it is not used. An array in a labelled block, or a json
  // block with another action text, is passed over. A block without a closing fence does not
  // count.
  struct Case {
    std::string text;
    const char* action;  // compact JSON, or nullptr for none
  } cases[] = {
      {"done\n```publish_matter_writeback\n{\"matter_id\":\"m1\"}\n```\n",
       R"({"matter_id":"m1","action":"publish_matter_writeback"})"},
      {"```JSON\r\n{\"kind\":\"matter_writeback_publish\",\"x\":1}\n```",
       R"({"kind":"matter_writeback_publish","x":1,"action":"matter_writeback_publish"})"},
      {"```json\n{\"action\":\"Publish_Matter_Writeback\"}\n```\n```\n{\"action\":\"publish_matter_writeback\",\"y\":2}\n```",
       R"({"action":"publish_matter_writeback","y":2})"},
      {"```matter_writeback_publish\n{\"action\":\"something else\"}```", R"({"action":"something else"})"},
      {"```publish_matter_writeback\n[1,2]\n```\n```publish_matter_writeback\n{\"ok\":true}\n```",
       R"({"ok":true,"action":"publish_matter_writeback"})"},
      {"text ```publish_matter_writeback\n{\"inline\":1}``` after", R"({"inline":1,"action":"publish_matter_writeback"})"},
      {"```python\nprint(1)\n```\n```publish_matter_writeback\n{\"a\":1}\n```", nullptr},
      {"```\nnot json\n```\n```publish_matter_writeback\n{\"a\":1}\n```", nullptr},
      {"```\n{\"other\":1}\n```\n```publish_matter_writeback\n{\"a\":1}\n```", nullptr},
      {"```\n{\"action\":5}\n```\n```publish_matter_writeback\n{\"a\":1}\n```", nullptr},
      {"```\n[\"publish_matter_writeback\"]\n```", nullptr},
      {"```publish_matter_writeback\n{\"a\":1}\n```\n```publish_matter_writeback\n{\"unclosed\":1}", R"({"a":1,"action":"publish_matter_writeback"})"},
      {"```publish_matter_writeback\n{\"unclosed\":1}", nullptr},
      {"```publish_matter_writeback", nullptr},
      {"no fences at all", nullptr},
  };
  for (const auto& c : cases) {
    auto action = extract_writeback_action(c.text);
    if (c.action) {
      ASSERT_TRUE(action) << c.text;
      EXPECT_EQ(dump_compact(*action), c.action) << c.text;
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when action holds
      // a value, so the dereference does not touch an empty optional.
      EXPECT_FALSE(action) << c.text << " gave " << dump_compact(*action);
    }
  }
}

TEST(WritebackAction, SourceContentIsAttachedOnlyWhenItMayHoldABlock) {
  Json p = Json{{"content", "short"}};
  // Text that does not mention a writeback adds nothing, so the payload stays equal to the input.
  EXPECT_EQ(adapters::attach_action_source_content(p, "plain answer"), p);
  auto with = adapters::attach_action_source_content(p, "see publish_matter_writeback");
  EXPECT_EQ(with[std::string(adapters::kActionSourceContent)], "see publish_matter_writeback");
  // A payload that is not an object has no place for the extra key and comes back unchanged, even
  // though the text names a writeback.
  EXPECT_EQ(adapters::attach_action_source_content(Json("text"), "publish_matter_writeback"), Json("text"));
}

struct Fixture {
  // Members are built in this order: the paths need the directory and the state needs the paths.
  // They are destroyed in reverse, so the directory outlives the rest.
  test::TempDir dir;
  journal::JournalPaths paths = journal::journal_paths(dir / "reliability");
  std::shared_ptr<ConnectorState> state = make_connector_state(paths, "run-7", 42);
  server::LinkEnds ends = server::make_connector_link();
};

TEST(TaskEvent, JournalsThenQueuesTheSameTextAndTraces) {
  Fixture f;
  Json payload = Json::object();
  payload["role"] = "connector";
  payload["content"] = "short";
  // The visible content is "short", while the writeback block is only in this key. The event must
  // take its action from here and leave the key itself out of the journaled payload.
  payload[std::string(adapters::kActionSourceContent)] = "full\n```publish_matter_writeback\n{\"m\":1}\n```";
  payload["connector_command_id"] = "cmd-1";
  test::StderrCapture err;
  ASSERT_TRUE(emit_task_event(f.ends.link, *f.state, -3, "run", payload, std::string("running")));
  ASSERT_TRUE(emit_task_event(f.ends.link, *f.state, -3, "progress", Json{{"x", 1}}, std::nullopt));

  auto records = journal::read_jsonl(f.paths.events).value();
  ASSERT_EQ(records.size(), 2u);
  const auto& e = records[0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "event_id", "run_id", "seq", "task_id", "event_type", "payload",
                                            "status", "matter_writeback_action"}));
  EXPECT_EQ(e["run_id"], "run-7");
  EXPECT_EQ(e["seq"], 42);
  EXPECT_EQ(e["task_id"], -3);
  EXPECT_EQ(dump_compact(e["payload"]), R"({"role":"connector","content":"short","connector_command_id":"cmd-1"})");
  EXPECT_EQ(dump_compact(e["matter_writeback_action"]), R"({"m":1,"action":"publish_matter_writeback"})");
  EXPECT_EQ(records[1]["seq"], 43);
  // A missing status is written as null and keeps its key, whereas a missing action leaves its key
  // out.
  EXPECT_TRUE(records[1]["status"].is_null());
  EXPECT_FALSE(records[1].contains("matter_writeback_action"));

  auto sent = f.ends.receiver.drain();
  ASSERT_EQ(sent.size(), 2u);
  std::string journal = test::read_file(f.paths.events);
  // Journal line and queued message are the same bytes apart from the newline, so the event must
  // not be serialized a second time with other contents.
  EXPECT_EQ(journal, sent[0].json_text + "\n" + sent[1].json_text + "\n");
  std::string id = e["event_id"];
  EXPECT_EQ(sent[0].trace->command_id, "cmd-1");
  EXPECT_EQ(sent[0].trace->detail, "task_id=-3 event_id=" + id + " seq=42 event_type=run display_kind=-");
  EXPECT_EQ(sent[1].trace->command_id, "-");

  auto lines = err.lines();
  // Each event gives two trace lines, journaled and then queued, so lines[3] is the queue line of
  // the second event.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("command_id=cmd-1 phase=task_event_journaled task_id=-3 event_id=" +
                                                     id + " seq=42 event_type=run display_kind=- elapsed_ms=\\d+$")));
  EXPECT_TRUE(std::regex_search(lines[1], std::regex("command_id=cmd-1 phase=task_event_queued_ws task_id=-3 .* elapsed_ms=\\d+$")));
  EXPECT_TRUE(std::regex_search(lines[3], std::regex("command_id=- phase=task_event_queued_ws .*display_kind=- ")));
}

// A fresh event still waiting in the queue gets no second copy from replay.
TEST(TaskEvent, ReplayLeavesAFreshEventToItsOwnSend) {
  Fixture f;
  test::StderrCapture quiet;
  ASSERT_TRUE(emit_task_event(f.ends.link, *f.state, 1, "run", Json::object(), std::string("running")));
  journal::replay_journal(f.ends.link, *f.state, std::chrono::milliseconds(0));
  EXPECT_EQ(f.ends.receiver.size(), 1u);
}

TEST(TaskEvent, LostConnectionJournalsEverythingAndSaysSoOncePerState) {
  Fixture f;
  // With the receiver closed no send can succeed, yet every emit below must return success,
  // because the event has been journaled.
  f.ends.receiver.close();
  test::StderrCapture err;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(emit_task_event(f.ends.link, *f.state, 1, "run", Json{{"display_kind", "text"}}, std::string("running")));
  auto records = journal::read_jsonl(f.paths.events).value();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["seq"], 44);
  std::vector<std::string> notices;
  for (const auto& l : err.lines())
    if (!l.starts_with("connector_trace")) notices.push_back(l);
  // Three failed sends give a single notice; the later ones are silent for the same state.
  EXPECT_EQ(notices, std::vector<std::string>{"task.event queued locally after websocket send failure: connector websocket writer stopped"});
  EXPECT_EQ(journal::pending_events(f.paths).size(), 3u);
}

TEST(TaskEvent, JournalFailureStopsBeforeTraceAndQueue) {
  Fixture f;
  // A directory at the journal's path makes opening it as a file fail.
  std::filesystem::create_directories(f.paths.events);
  test::StderrCapture err;
  auto r = emit_task_event(f.ends.link, *f.state, 1, "run", Json::object(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "failed to open journal " + f.paths.events.string());
  // At most the journal's one notice of the failure (once a process), never a trace.
  EXPECT_EQ(err.text().find("connector_trace"), std::string::npos) << err.text();
  EXPECT_EQ(f.ends.receiver.size(), 0u);
}

TEST(TaskEvent, ConcurrentEmittersTakeDistinctNumbersAndWholeLines) {
  Fixture f;
  test::StderrCapture quiet;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The long content makes lines big enough for unlocked writes to mix. A torn line or a
      // repeated number would show in the counts below.
      for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(emit_task_event(f.ends.link, *f.state, 9, "run", Json{{"content", std::string(3000, 'x')}}, std::nullopt));
    });
  for (auto& th : threads) th.join();
  auto records = journal::read_jsonl(f.paths.events).value();
  ASSERT_EQ(records.size(), 800u);
  std::set<std::uint64_t> seqs;
  for (const auto& r : records) seqs.insert(r["seq"].get<std::uint64_t>());
  EXPECT_EQ(seqs.size(), 800u);
  EXPECT_EQ(*seqs.begin(), 42u);
  // 4 threads with 200 events each use up 42 to 841, so the next number is 842.
  EXPECT_EQ(journal::next_event_seq(f.paths), 842u);
}

TEST(TaskEvent, TheLargestSequenceNumberIsTheLast) {
  Fixture f;
  test::StderrCapture quiet;
  // The seeded number is two below 2^64, which leaves exactly one number, 18446744073709551615,
  // for the next event.
  test::write_file(f.paths.events, "{\"seq\":18446744073709551614}\n");
  auto state = make_connector_state(f.paths, "run-8", journal::next_event_seq(f.paths));
  ASSERT_TRUE(emit_task_event(f.ends.link, *state, 1, "run", Json::object(), std::nullopt));
  // Zero means that no number is left, since nothing can follow the largest one; it must not be
  // taken as a fresh start.
  EXPECT_EQ(journal::next_event_seq(f.paths), 0u);
  auto later = make_connector_state(f.paths, "run-9", journal::next_event_seq(f.paths));
  // Both the state that handed out the last number and one created afterwards must refuse, and
  // neither may add a record: the journal keeps the seeded line and one event.
  for (auto* s : {state.get(), later.get()}) {
    auto r = emit_task_event(f.ends.link, *s, 1, "run", Json::object(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().plain(), "no event sequence number is left: the journal already holds seq 18446744073709551615");
  }
  auto records = journal::read_jsonl(f.paths.events).value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["seq"].get<std::uint64_t>(), UINT64_MAX);
}

// No event is journaled that the server could not take as one message: its
// long texts are cut as content is, or only the payload's names are left,
// with a mark that tells how long it was; the command id stays last.
TEST(TaskEvent, AnEventOverTheMessageLimitIsCutAndSaysSo) {
  const std::size_t limit = server::ws::kMaxMessageBytes;
  // This text alone is one byte over the limit, so the event that carries it is over as well.
  const std::string huge(limit + 1, 'z');
  Json long_text = {{"role", "connector"}, {"content", huge}, {"source", "deepseek-tui"}, {"connector_command_id", "cmd-1"}};
  Json many_texts = {{"role", "connector"}, {"source", "deepseek-tui"}, {"title", "Summary"},
                     {"content", Json::array()}, {"connector_command_id", "cmd-1"}};
  // 17000 texts of 4000 characters make about 68 million bytes, which has to stay above the limit
  // for this case to work. Each text is just as long as a cut text may be, so cutting them saves
  // nothing and the content has to be dropped whole.
  for (int i = 0; i < 17000; ++i) many_texts["content"].push_back(std::string(4000, 'q'));
  struct Case {
    const char* name;
    Json payload;
    std::string expected;  // the payload without its mark and command id
  } cases[] = {
      {"one long text", long_text,
       dump_compact(Json{{"role", "connector"}, {"content", huge.substr(0, 4000) + "\n...[truncated]"},
                         {"source", "deepseek-tui"}})},
      {"many texts, none long", many_texts,
       dump_compact(Json{{"role", "connector"}, {"source", "deepseek-tui"}, {"title", "Summary"}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::size_t event_bytes = dump_compact(c.payload).size();
    auto post = prepare_task_event(*f.state, 5, "run", c.payload, std::string("running"));
    ASSERT_TRUE(post);
    EXPECT_LE(post->message.size(), limit);
    Json event = Json::parse(post->message);
    Json& payload = event["payload"];
    // The payload keeps insertion order, so back() is the field added last: the command id has to
    // come after the cut mark.
    EXPECT_EQ(payload.back(), "cmd-1");
    // Copied and not referenced, because the key is erased below and a reference would then
    // dangle.
    const Json mark = payload["event_cut"];
    // The mark gives the size of the whole event before the cut, which is larger than the payload
    // by the fields around it.
    EXPECT_GT(mark["event_bytes"].get<std::size_t>(), event_bytes);
    EXPECT_EQ(mark["limit_bytes"], limit);
    payload.erase("event_cut");
    payload.erase("connector_command_id");
    EXPECT_EQ(dump_compact(payload), c.expected);
  }
  // Up to the limit nothing changes.
  Fixture f;
  // 1048576 characters are far more than the 4000 a cut leaves, yet nothing is shortened: the size
  // of the whole event decides, not that of one text.
  Json fits = {{"role", "connector"}, {"content", std::string(1 << 20, 'a')}};
  auto post = prepare_task_event(*f.state, 5, "run", fits, std::nullopt);
  ASSERT_TRUE(post);
  EXPECT_EQ(Json::parse(post->message)["payload"], fits);
}

TEST(TaskEvent, FailurePayload) {
  Fixture f;
  test::StderrCapture quiet;
  ASSERT_TRUE(emit_task_failure_event(adapters::parse_runtime_provider("codex-cli"), f.ends.link, *f.state, 5, "cmd-2", "workspace_required",
                                      "Local workspace required", "bind it"));
  auto e = journal::read_jsonl(f.paths.events).value().at(0);
  EXPECT_EQ(e["event_type"], "run");
  EXPECT_EQ(e["status"], "failed");
  // The last argument appears both as content and as message, and the short code goes into
  // diagnostic_status. The runtime names the provider, while the source stays the connector
  // itself.
  EXPECT_EQ(dump_compact(e["payload"]),
            R"({"role":"connector","content":"bind it","source":"tessaryn-connector","runtime":"codex-cli",)"
            R"("diagnostic_status":"workspace_required","display_kind":"error","visibility":"main",)"
            R"("title":"Local workspace required","message":"bind it","connector_command_id":"cmd-2"})");
}

}  // namespace
}  // namespace tc
