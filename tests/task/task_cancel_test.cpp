/*
 * Sends task.cancel messages to the handler and checks what it leaves behind: the cancel mark, the
 * journaled statuses and acks, the task event, the queued messages and the stderr lines. The
 * outcome depends on what is tracked for the command id: no process, a running one, or one that is
 * already gone. Two tests use real child processes, since they check the actual kill and its
 * failure. Pending model calls are released by the same handler, before it queues its other
 * messages.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "platform/host.h"
#include "support/answering_program.h"
#include "support/capture_stderr.h"
#include "support/harness.h"
#include "support/process_tree_child.h"
#include "task/task_cancel.h"
#include "task_fixture.h"

namespace tc {
using namespace tc::task;
namespace {

namespace fs = std::filesystem;

// The connector's own lines: no trace, and none of what taskkill, which
// shares the connector's streams on Windows, says itself.
std::vector<std::string> plain_lines(const test::StderrCapture& err) {
  std::vector<std::string> out;
  for (const auto& l : err.lines()) {
    const bool taskkill = l.starts_with("ERROR: ") || l.starts_with("SUCCESS: ") || l.starts_with("INFO: ");
    if (!l.starts_with("connector_trace") && !taskkill) out.push_back(l);
  }
  return out;
}

TEST(TaskCancel, MalformedIdsAreRefusedBeforeAnythingHappens) {
  // The task id must be a JSON integer that fits a signed 64-bit value: 5.0 and "5" are refused,
  // and 9223372036854775808 is one above the maximum. The command id must be text.
  struct Case {
    const char* message;
    const char* error;
  } cases[] = {
      {R"({"task_id":5.0,"connector_command_id":"c"})", "task.cancel missing task_id"},
      {R"({"task_id":"5","connector_command_id":"c"})", "task.cancel missing task_id"},
      {R"({"task_id":9223372036854775808,"connector_command_id":"c"})", "task.cancel missing task_id"},
      {R"({"connector_command_id":"c"})", "task.cancel missing task_id"},
      {R"({"task_id":5,"connector_command_id":7})", "task.cancel missing connector_command_id"},
      {R"({"task_id":5})", "task.cancel missing connector_command_id"},
  };
  for (const auto& c : cases) {
    // Each case gets its own fixture, so an untouched journal and an empty queue speak for this
    // message alone.
    test::TaskFixture f;
    test::StderrCapture err;
    auto r = handle_task_cancel(f.ends.link, *f.state, Json::parse(c.message));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().full(), c.error);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(f.journal_untouched());
    EXPECT_EQ(f.ends.receiver.size(), 0u);
    // Five of the cases do not mark "c" although four of them carry it as a valid command id: the
    // ids are checked before the registry is touched.
    EXPECT_FALSE(f.state->command_registry.is_cancel_requested("c"));
  }
}

TEST(TaskCancel, UntrackedCommandIsMarkedAndReported) {
  test::TaskFixture f;
  test::StderrCapture err;
  // The empty text is a command id like any other, and task ids may be negative.
  ASSERT_TRUE(handle_task_cancel(f.ends.link, *f.state, Json{{"task_id", -4}, {"connector_command_id", ""}}));
  EXPECT_TRUE(f.state->command_registry.is_cancel_requested(""));
  EXPECT_EQ(f.statuses(), std::vector<std::string>{"cancelled"});
  // The request is acknowledged first and the outcome second; the text after the slash is the
  // reason.
  EXPECT_EQ(f.acks(), (std::vector<std::string>{"cancel_requested", "cancelled/runtime_process_not_tracked"}));
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "run");
  EXPECT_EQ(events[0]["status"], "cancelled");
  // Compared as text, so the order of the fields is pinned too, with the command id and the reason
  // at the end.
  EXPECT_EQ(dump_compact(events[0]["payload"]),
            R"({"role":"connector","content":"Local execution stop was accepted before a runtime process was tracked.",)"
            R"("source":"tessaryn-connector","display_kind":"task_cancelled","visibility":"main",)"
            R"("title":"Local execution stopped","connector_command_id":"","reason":"runtime_process_not_tracked"})");
  EXPECT_EQ(f.sent("task.command.ack").size(), 2u);
  // With no pending model call for the command, no llm.cancel goes out.
  EXPECT_EQ(f.sent("llm.cancel").size(), 0u);
  EXPECT_EQ(plain_lines(err), (std::vector<std::string>{"task.cancel received: task_id=-4 command_id=",
                                                        "task.cancel marked before runtime process was tracked: command_id="}));
}

TEST(TaskCancel, RunningChildIsKilledWithItsTree) {
  test::TaskFixture f;
  auto [child, grandchild] = test::start_child_with_grandchild(f.dir.path());
  auto pid = static_cast<std::uint32_t>(child.pid());
  // The guard lives to the end of the test, which keeps the process tracked both during the cancel
  // and for the last check.
  auto guard = track_runtime_process(*f.state, "cmd-9", pid);

  test::StderrCapture err;
  ASSERT_TRUE(handle_task_cancel(f.ends.link, *f.state, Json{{"task_id", 3}, {"connector_command_id", "cmd-9"}}));
  // The child has to be waited for here, which also yields the signal checked below.
  auto status = child.wait();
  ASSERT_TRUE(status);
  // Windows gives no signal, and the exit code taskkill leaves differs between systems.
  if (platform::platform_name() == "linux") {
    EXPECT_EQ(status->signal, 9);
  }
  // The grandchild was not started by this process and cannot be waited for, so its end is polled.
  EXPECT_TRUE(test::eventually([&] { return !platform::is_process_running(grandchild); }));

  EXPECT_EQ(f.statuses(), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(f.acks(), (std::vector<std::string>{"cancel_requested", "cancelled"}));
  auto payload = f.events().at(0)["payload"];
  EXPECT_EQ(payload["content"], "Local runtime process was stopped.");
  EXPECT_FALSE(payload.contains("reason"));
  EXPECT_EQ(plain_lines(err).at(1), "task.cancel killed runtime process tree: pid=" + std::to_string(pid) +
                                        " command_id=cmd-9");
  // The handler leaves the process entry to the runtime's own guard.
  EXPECT_EQ(f.state->command_registry.process_of("cmd-9"), pid);
}

TEST(TaskCancel, KillThatCannotBeConfirmedIsReportedAsFailed) {
  test::TaskFixture f;
  platform::SpawnOptions spawn;
  // A program that ends by itself supplies a pid that was real but no longer runs when the cancel
  // arrives.
  spawn.argv = {test::write_answering_program(f.dir / "bin", "quick", test::Answer{}).string()};
  auto done = platform::spawn_process(spawn);
  ASSERT_TRUE(done);
  auto pid = static_cast<std::uint32_t>(done->pid());
  ASSERT_TRUE(done->wait());  // gone: every kill attempt fails
  f.state->command_registry.record_process("cmd-x", pid);

  test::StderrCapture err;
  ASSERT_TRUE(handle_task_cancel(f.ends.link, *f.state, Json{{"task_id", 8}, {"connector_command_id", "cmd-x"}}));
  EXPECT_EQ(f.statuses(), std::vector<std::string>{"cancel_failed"});
  EXPECT_EQ(f.acks(), (std::vector<std::string>{"cancel_requested", "cancel_failed/runtime_process_kill_failed"}));
  auto event = f.events().at(0);
  // The command's journaled status is "cancel_failed", but the task event says "failed".
  EXPECT_EQ(event["status"], "failed");
  const Json& p = event["payload"];
  EXPECT_EQ(p["display_kind"], "error");
  EXPECT_EQ(p["title"], "Local execution stop failed");
  EXPECT_EQ(p["reason"], "runtime_process_kill_failed");
  ASSERT_TRUE(p["error"].is_string());
  EXPECT_FALSE(p["error"].get<std::string>().empty());
  // The error shown to the user and the one on stderr must be the same text.
  EXPECT_EQ(plain_lines(err).at(1), "task.cancel failed to kill runtime process tree: pid=" + std::to_string(pid) +
                                        " command_id=cmd-x error=" + p["error"].get<std::string>());
}

TEST(TaskCancel, PendingModelCallsOfTheCommandAreReleased) {
  test::TaskFixture f;
  auto [s1, r1] = make_channel<Json>();
  auto [s2, r2] = make_channel<Json>();
  auto [s3, r3] = make_channel<Json>();
  // Requests are matched by command id alone: req-2 belongs to task 71 and is released by a cancel
  // that names task 70. The trailing space in "cmd-1 " makes req-3 another command, although its
  // task id is the one cancelled.
  f.state->pending_llm->insert("req-2", llm_proxy::PendingLlmRequest{s2, "cmd-1", 71});
  f.state->pending_llm->insert("req-1", llm_proxy::PendingLlmRequest{s1, "cmd-1", 70});
  f.state->pending_llm->insert("req-3", llm_proxy::PendingLlmRequest{s3, "cmd-1 ", 70});  // another command
  r2.close();                                                                      // its waiter is gone already

  test::StderrCapture err;
  ASSERT_TRUE(handle_task_cancel(f.ends.link, *f.state, Json{{"task_id", 70}, {"connector_command_id", "cmd-1"}}));
  auto got = r1.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(dump_compact(*got),
            R"({"type":"llm.response.error","request_id":"req-1","task_id":70,"code":"task_cancelled","error":"task cancelled by user"})");
  EXPECT_FALSE(r3.try_recv());
  EXPECT_FALSE(f.state->pending_llm->contains("req-1"));
  // The closed receiver of req-2 cannot take the error, yet the request is removed and counted
  // like the other.
  EXPECT_FALSE(f.state->pending_llm->contains("req-2"));
  EXPECT_TRUE(f.state->pending_llm->contains("req-3"));

  auto messages = f.ends.receiver.drain();
  ASSERT_FALSE(messages.empty());
  // llm.cancel is the first message queued, and the ids are listed as req-1, req-2 although req-2
  // was inserted first.
  EXPECT_EQ(messages[0].json_text,
            R"({"type":"llm.cancel","task_id":70,"connector_command_id":"cmd-1","request_ids":["req-1","req-2"]})");
  ASSERT_TRUE(messages[0].trace);
  EXPECT_EQ(messages[0].trace->command_id, "cmd-1");
  EXPECT_EQ(messages[0].trace->detail, "task_id=70 message_type=llm.cancel");
  EXPECT_EQ(plain_lines(err).at(1), "task.cancel released pending llm proxy requests: count=2 command_id=cmd-1");
}

}  // namespace
}  // namespace tc
