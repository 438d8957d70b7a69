// journal.sync.result, task.gc and task.command.gc: what the server says is done.
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/log.h"
#include "journal/journal.h"
#include "support/capture_stderr.h"
#include "support/harness.h"
#include "support/journal_fixture.h"
#include "task/connector_state.h"
#include "task/task_gc.h"
#include "task/task_session.h"

namespace tc {
using namespace tc::journal;
namespace {

using namespace std::chrono_literals;

// The lock path is worked out from config_path and config, so the tests must pass these same two
// to the handlers; with others, the locks written here would not be the ones the handlers look
// for. The state is built over the journal paths of the base fixture, so records written through
// it are the ones the handlers acknowledge.
struct Fixture : test::JournalFixture {
  std::filesystem::path config_path = dir / "config.json";
  config::ConnectorConfig config = [] {
    config::ConnectorConfig c;
    c.device_id = "dev-1";
    c.server_url = "https://wb.example";
    return c;
  }();
  std::shared_ptr<task::ConnectorState> state = task::make_connector_state(paths, "run-1", 1);
  JournalSyncGate gate{std::chrono::steady_clock::now() + 5s};

  // Writes the lock file by hand instead of acquiring it, so no holder object exists that could
  // remove it at the end of the test. The pid in the text names another process, and the handlers
  // remove the lock all the same.
  void lock(std::int64_t task) { test::write_file(task::task_session_lock_path(config_path, config, task), "x pid=1\n"); }
  bool locked(std::int64_t task) { return std::filesystem::exists(task::task_session_lock_path(config_path, config, task)); }
};

using test::trace_phases;

TEST(JournalSync, ResultAcknowledgesRemovesLocksOnceInOrderOpensGateAndReplays) {
  Fixture f;
  f.event("e1", 9);
  f.event("e2", 9);
  f.ack("a1", 9, "c");
  f.ack("a2", 3, "c");
  f.ack("a3", 2, "c");
  for (int t : {2, 3, 9}) f.lock(t);
  test::StderrCapture err;
  // Well-formed and malformed entries are mixed on purpose. Task 9 is named twice, "x" matches no
  // journaled acknowledgement, 2.0 is not an integer, one entry has no ack_id and one has a number
  // there. In event_gc only the object with a string event_id counts.
  auto msg = Json::parse(R"({"type":"journal.sync.result","command_gc":[
      {"ack_id":"a1","task_id":9},{"ack_id":"a2","task_id":3},{"ack_id":"x","task_id":9},
      {"ack_id":"a3","task_id":2.0},{"task_id":"2"},{"ack_id":5}],"event_gc":[{"event_id":"e1"},"e2",{"event_id":7}]})");
  ASSERT_TRUE(task::apply_journal_sync_result(f.config_path, f.config, *f.state, f.ends.link, f.gate, msg));
  EXPECT_TRUE(f.gate.is_answered());
  // The ack_id "a3" beside it is still accepted, but a task_id of 2.0 names no task, so the lock
  // of task 2 stays.
  EXPECT_TRUE(f.locked(2));
  EXPECT_FALSE(f.locked(3));
  EXPECT_FALSE(f.locked(9));
  auto p = trace_phases(err.lines());
  ASSERT_EQ(p.size(), 3u);
  // Locks go in ascending task order, 3 before 9, although the message names 9 first. Task 9
  // appears in two entries and still gives one removal line.
  EXPECT_TRUE(p[0].starts_with("task_session_lock_removed task_id=3 reason=journal_sync_command_gc path=")) << p[0];
  EXPECT_TRUE(p[1].starts_with("task_session_lock_removed task_id=9 ")) << p[1];
  // Four ack ids are strings (a1, a2, x, a3), one event id is (e1), and two lock files were there
  // to remove (3 and 9). Ids count as given, whether or not the journal knows them.
  EXPECT_EQ(p[2], "journal_sync_applied command_gc=4 event_gc=1 lock_gc=2");
  // Replayed at once: what is still pending.
  auto sent = f.sent();
  // The three acknowledgements and e1 are settled by the result. The bare string "e2" was no valid
  // entry, so that event is still pending and is the one message replayed.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("event_id":"e2")"), std::string::npos);
}

TEST(JournalSync, EmptyResultStillOpensTheGate) {
  Fixture f;
  test::StderrCapture err;
  // With nothing to acknowledge the result is still an answer, and the gate must open or whatever
  // waits on it would wait until its deadline.
  ASSERT_TRUE(task::apply_journal_sync_result(f.config_path, f.config, *f.state, f.ends.link, f.gate,
                                        Json::parse(R"({"type":"journal.sync.result","command_gc":[],"event_gc":[]})")));
  EXPECT_EQ(trace_phases(err.lines()), std::vector<std::string>{"journal_sync_applied command_gc=0 event_gc=0 lock_gc=0"});
  EXPECT_TRUE(f.gate.is_answered());
}

TEST(JournalSync, ResultThatCannotBeJournaledLeavesTheGateClosed) {
  Fixture f;
  // A folder at the path of the file makes opening it for append fail, which stands for a journal
  // that cannot be written.
  std::filesystem::create_directories(f.paths.command_ack_acks);
  auto r = task::apply_journal_sync_result(f.config_path, f.config, *f.state, f.ends.link, f.gate,
                                     Json::parse(R"({"command_gc":[{"ack_id":"a","task_id":1}]})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().plain().starts_with("failed to open journal"));
  // The gate opens after the acknowledgements are stored, so a failure to store them must leave it
  // unanswered.
  EXPECT_FALSE(f.gate.is_answered());
}

TEST(TaskGc, NamedTaskAcknowledgesOnlyItsRecordsCancelsAndUnlocks) {
  Fixture f;
  f.event("e1", 12);
  f.event("e2", 13);
  f.event("e3", 12);
  f.ack("a1", 12, "c1");
  f.ack("a2", 13, "c2");
  f.lock(12);
  // c0 has no journaled acknowledgement. It is cancelled below all the same, since the active
  // commands are found by their task in the registry and not through the journal.
  f.state->command_registry.register_command("c1", 12);
  f.state->command_registry.register_command("c0", 12);
  f.state->command_registry.register_command("c2", 13);
  test::StderrCapture err;
  ASSERT_TRUE(task::handle_task_gc(f.config_path, f.config, *f.state, Json::parse(R"({"type":"task.gc","task_id":12})")));
  auto p = trace_phases(err.lines());
  ASSERT_EQ(p.size(), 2u);
  // Task 12 has one acknowledgement (a1), two events (e1, e3), two registered commands (c1, c0)
  // and one lock. The other phase line is the trace of the lock removal.
  EXPECT_EQ(p[1], "task_gc_applied ack_ids=1 event_ids=2 cancelled_active=2 lock_gc=1");
  EXPECT_EQ(test::read_file(f.paths.acks), "e1\ne3\n");
  EXPECT_EQ(test::read_file(f.paths.command_ack_acks), "a1\n");
  EXPECT_TRUE(f.state->command_registry.is_cancel_requested("c0"));
  EXPECT_FALSE(f.state->command_registry.is_cancel_requested("c2"));
  EXPECT_FALSE(f.locked(12));
}

TEST(TaskGc, GivenListsAreUsedAsTheyAre) {
  Fixture f;
  f.ack("a1", 12, "c1");
  f.event("e1", 12);
  test::StderrCapture err;
  // The list replaces the search by task: 5 is dropped as it is not a string, "zz" is stored
  // though no such record was journaled, and a1, which does belong to task 12, is not added.
  ASSERT_TRUE(task::handle_task_gc(f.config_path, f.config, *f.state,
                             Json::parse(R"({"task_id":12,"ack_ids":[5,"zz"],"event_ids":"e1"})")));
  EXPECT_EQ(test::read_file(f.paths.command_ack_acks), "zz\n");
  EXPECT_EQ(test::read_file(f.paths.acks), "e1\n");  // event_ids not an array: the task's pending events
  EXPECT_EQ(trace_phases(err.lines()).back(), "task_gc_applied ack_ids=1 event_ids=1 cancelled_active=0 lock_gc=0");
}

TEST(TaskGc, WithoutTaskIdEverythingPendingIsAcknowledged) {
  Fixture f;
  f.event("e1", 1);
  f.event("e2", 2);
  f.ack("a1", 1, "c");
  f.lock(1);
  // A message without the task_id key covers the pending records of both tasks. It names no task,
  // so there is no lock to remove, and the lock of task 1 stays.
  ASSERT_TRUE(task::handle_task_gc(f.config_path, f.config, *f.state, Json::parse(R"({"type":"task.gc"})")));
  EXPECT_EQ(test::read_file(f.paths.acks), "e1\ne2\n");
  EXPECT_EQ(test::read_file(f.paths.command_ack_acks), "a1\n");
  EXPECT_TRUE(f.locked(1));
  EXPECT_TRUE(pending_events(f.paths).empty());
}

// A missing task_id means the whole journal, so a key that is present but unusable must not be
// read as missing. That holds for null too, and for integers one past either end of the 64-bit
// range. Such a message succeeds and changes nothing.
TEST(TaskGc, MalformedTaskIdNeverWidensToTheWholeJournal) {
  for (const char* message :
       {R"({"type":"task.gc","task_id":"12"})", R"({"type":"task.gc","task_id":12.5})",
        R"({"type":"task.gc","task_id":9223372036854775808})", R"({"type":"task.gc","task_id":null})",
        R"({"type":"task.command.gc","task_id":"12"})", R"({"type":"task.command.gc","task_id":-9223372036854775809})"}) {
    Fixture f;
    f.event("e1", 12);
    f.ack("a1", 12, "c");
    f.lock(12);
    f.state->command_registry.register_command("c", 12);
    auto msg = Json::parse(message);
    // Both handlers take the same arguments here, so the type in the message chooses which one is
    // called.
    auto r = msg["type"] == "task.gc" ? task::handle_task_gc(f.config_path, f.config, *f.state, msg)
                                      : task::handle_task_command_gc(f.config_path, f.config, *f.state, msg);
    ASSERT_TRUE(r) << message;
    EXPECT_EQ(pending_events(f.paths).size(), 1u) << message;
    EXPECT_EQ(pending_command_acks(f.paths).size(), 1u) << message;
    EXPECT_TRUE(f.locked(12)) << message;
    EXPECT_FALSE(f.state->command_registry.is_cancel_requested("c")) << message;
  }
}

TEST(TaskCommandGc, CommandFilterAndTaskScope) {
  Fixture f;
  f.ack("a1", 1, "cx");
  f.ack("a2", 2, "cx");
  f.ack("a3", 2, "cy");
  f.lock(2);
  f.state->command_registry.register_command("cy", 2);
  test::StderrCapture err;
  // With a command id alone the filter spans tasks: a1 of task 1 and a2 of task 2 both belong to
  // "cx". No lock is removed and no command is cancelled, because no task is named.
  ASSERT_TRUE(task::handle_task_command_gc(f.config_path, f.config, *f.state,
                                     Json::parse(R"({"type":"task.command.gc","connector_command_id":"cx"})")));
  EXPECT_EQ(test::read_file(f.paths.command_ack_acks), "a1\na2\n");
  EXPECT_TRUE(f.locked(2));
  EXPECT_EQ(trace_phases(err.lines()).back(), "task_command_gc_applied ack_ids=2 cancelled_active=0 lock_gc=0");
  ASSERT_TRUE(task::handle_task_command_gc(f.config_path, f.config, *f.state,
                                     Json::parse(R"({"type":"task.command.gc","task_id":2,"connector_command_id":"cx"})")));
  // a2 was acknowledged by the first call, so no id is left. Cancelling and unlocking follow the
  // task and not the command filter, so "cy" is cancelled although the message names "cx".
  EXPECT_EQ(trace_phases(err.lines()).back(), "task_command_gc_applied ack_ids=0 cancelled_active=1 lock_gc=1");
  EXPECT_TRUE(f.state->command_registry.is_cancel_requested("cy"));
  EXPECT_FALSE(f.locked(2));
}

}  // namespace
}  // namespace tc
