/*
 * Records acknowledgements of commands and follows each one to the journal file, the outgoing
 * queue and stderr. record_command_ack appends to the journal first and only then hands the
 * message to the link, whose receiving end the tests drain. A failed send sets a flag in the
 * shared JournalState, after which later acknowledgements are journaled without a send.
 * send_command_ack is the queueing half alone and takes a finished message.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/json.h"
#include "common/text.h"
#include "journal/command_ack.h"
#include "journal/journal.h"
#include "support/capture_stderr.h"
#include "support/harness.h"
#include "support/journal_fixture.h"

namespace tc {
using namespace tc::journal;
namespace {

struct Fixture : test::JournalFixture {
  std::shared_ptr<JournalState> state = std::make_shared<JournalState>(paths, "run-1", 1);
};

TEST(CommandAck, JournalsThenQueuesWithReasonOnlyWhenGiven) {
  Fixture f;
  test::StderrCapture err;
  ASSERT_TRUE(record_command_ack(f.ends.link, *f.state, 42, "cmd-1", "running"));
  ASSERT_TRUE(record_command_ack(f.ends.link, *f.state, 42, "cmd-1", "busy", std::string("task_session_lock_busy")));
  ASSERT_TRUE(record_command_ack(f.ends.link, *f.state, 42, "cmd-1", "running"));

  auto records = read_jsonl(f.paths.command_acks).value();
  ASSERT_EQ(records.size(), 3u);
  // regex_match must cover the whole text, so this fixes the key order, the UTC offset and the
  // absence of a "reason" key when none was given.
  const std::regex keys_plain(
      R"(\{"ack_id":"[0-9a-f-]{36}","task_id":42,"connector_command_id":"cmd-1","status":"running","created_at":"[^"]+\+00:00"\})");
  EXPECT_TRUE(std::regex_match(dump_compact(records[0]), keys_plain)) << records[0];
  EXPECT_EQ(records[1]["reason"], "task_session_lock_busy");
  EXPECT_EQ(std::prev(records[1].end()).key(), "reason");
  // The first and third calls have the same arguments yet get their own ids: repeats are not
  // merged.
  EXPECT_NE(records[0]["ack_id"], records[2]["ack_id"]);

  auto sent = f.ends.receiver.drain();
  ASSERT_EQ(sent.size(), 3u);
  // The message carries the ack_id of its journal record, which ties the two together; it adds
  // "type" and leaves out "created_at".
  EXPECT_EQ(sent[0].json_text, R"({"type":"task.command.ack","ack_id":")" + records[0]["ack_id"].get<std::string>() +
                                   R"(","task_id":42,"connector_command_id":"cmd-1","status":"running"})");
  auto busy = Json::parse(sent[1].json_text);
  EXPECT_EQ(std::prev(busy.end()).key(), "reason");
  ASSERT_TRUE(sent[1].trace);
  EXPECT_EQ(sent[1].trace->command_id, "cmd-1");
  EXPECT_EQ(sent[1].trace->detail, "task_id=42 status=busy");

  auto lines = err.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(" command_id=cmd-1 phase=task_command_ack_queued_ws "
                                                     "task_id=42 status=busy elapsed_ms=\\d+$")))
      << lines[1];
  // Queueing does not settle an acknowledgement: all three still count as pending after being
  // drained.
  EXPECT_EQ(pending_command_acks(f.paths).size(), 3u);
}

TEST(CommandAck, AfterTheConnectionEndsItIsJournaledOnlyAndReportedOnce) {
  Fixture f;
  f.ends.receiver.close();
  test::StderrCapture err;
  // The first call meets the closed queue, reports it and sets the flag; the other two see the
  // flag and stay silent, which gives one line on stderr but three records.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_command_ack(f.ends.link, *f.state, 7, "c", "completed"));
  EXPECT_EQ(err.lines(), std::vector<std::string>{"task.command status send failed: connector websocket writer stopped"});
  EXPECT_TRUE(f.state->send_failed());
  EXPECT_EQ(pending_command_acks(f.paths).size(), 3u);
}

TEST(CommandAck, FlagAlreadySetMeansSilentJournalOnly) {
  Fixture f;
  f.state->mark_send_failed();
  test::StderrCapture err;
  ASSERT_TRUE(record_command_ack(f.ends.link, *f.state, 7, "c", "completed"));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(f.ends.receiver.size(), 0u);
  EXPECT_EQ(pending_command_acks(f.paths).size(), 1u);
}

TEST(CommandAck, OddTaskIdsAreTracedAsZeroAndSentUnchanged) {
  // The task id is missing, then a fraction, then 2^63, one more than a signed 64-bit integer
  // holds. The trace falls back to 0 while the message text goes out untouched.
  Fixture f;
  for (const char* text : {R"({"type":"task.command.ack","ack_id":"a"})", R"({"type":"task.command.ack","task_id":3.5})",
                           R"({"type":"task.command.ack","task_id":9223372036854775808})"}) {
    send_command_ack(f.ends.link, *f.state, Json::parse(text), "c", "running");
    auto item = f.ends.receiver.try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->json_text, text);
    EXPECT_EQ(item->trace->detail, "task_id=0 status=running");
  }
}

TEST(CommandAck, JournalFailureQueuesNothing) {
  Fixture f;
  // The journal cannot be opened, so the call returns before queueing; otherwise the other side
  // could receive an acknowledgement of which no record exists.
  std::filesystem::create_directories(f.paths.command_acks);  // a folder where the file should be
  auto r = record_command_ack(f.ends.link, *f.state, 1, "c", "running");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "failed to open journal " + path_text(f.paths.command_acks));
  EXPECT_EQ(f.ends.receiver.size(), 0u);
}

}  // namespace
}  // namespace tc
