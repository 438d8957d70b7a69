// `run` over the journals an earlier connector left, as a user starts it:
// what it sends again and what it answers from them, the built binary
// against the fake workbench.
#include <gtest/gtest.h>

#include <string>

#include "journal_start_fixture.h"

namespace tc {
namespace {

using journal_start::Home;
using journal_start::expect_frame;

// The journals' ids are not one space: an event and a command
// acknowledgement that carry the same id are each sent again.
TEST(JournalStart, AnEventAndACommandAcknowledgementSharingAnIdAreBothReplayed) {
  test::FakeWorkbench fake;
  Home home(fake);
  const std::string id = "5b0c4a4e-4f7e-4d0e-9d3a-2f1c0e6b7a11";
  test::write_file(home.paths.events,
                   R"({"type":"task.event","event_id":")" + id +
                       R"(","run_id":"r","seq":1,"task_id":9,"event_type":"run",)"
                       R"("payload":{"content":"x","connector_command_id":"c-9"},"status":"running"})"
                       "\n");
  test::write_file(home.paths.command_acks,
                   R"({"ack_id":")" + id + R"(","task_id":9,"connector_command_id":"c-9","status":"completed"})" "\n");
  auto r = home.run(fake, Json::array({expect_frame(R"({"type":"task.event","event_id":")" + id + "\""),
                                       expect_frame(R"({"type":"task.command.ack","ack_id":")" + id + "\"")}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(home.expectations_failed()) << test::read_file(home.ws_log);
}

// What "commands.jsonl" says is read line by line as it always was: the
// latest text status of a command counts, however its id is spelt, and a
// damaged line loses only itself.
TEST(JournalStart, StartsAndTheFirstConnectionAnswerFromTheCommandsHistory) {
  test::FakeWorkbench fake;
  Home home(fake);
  std::string history;
  history += journal_start::status_line("cmd-again", 8, "running");  // first, so it is closed first
  history += journal_start::status_line("cmd-done", 5, "running");
  history += journal_start::status_line("cmd-done", 5, "completed");
  history += R"({"connector_command_id":"cmd-done","task_id":5,"status":null})" "\n";  // no text status
  history += journal_start::status_line("cmd-cut", 7, "running");
  history += R"({"connector_command_id":"cmd-\u0065sc","task_id":6,"status":"completed"})" "\n";
  history += "{\"connector_command_id\":\"cmd-cut\",\"task_id\":7,\"status\":\"completed\xff\"}\n";  // not UTF-8
  history += R"({"connector_command_id":"cmd-cut","task_id":"7","status":"completed"})" "\n";  // task id a text
  history += journal_start::status_line("cmd-again", 8, "failed");
  history += journal_start::status_line("cmd-again", 8, "running");
  history += journal_start::status_line("cmd-never", 4, "completed");
  history += R"({"connector_command_id":"cmd-never","task_id":4,"status":"running"} {"x":1})" "\n";  // two values
  test::write_file(home.paths.commands, history);

  auto r = home.run(fake, Json::array({
                              journal_start::expect_closed("cmd-again"),
                              journal_start::expect_closed("cmd-cut"),
                              journal_start::start_message(5, "cmd-done"),
                              expect_frame(R"("connector_command_id":"cmd-done","status":"completed")"),
                              journal_start::start_message(6, "cmd-esc"),
                              expect_frame(R"("connector_command_id":"cmd-esc","status":"completed")"),
                          }));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(home.expectations_failed()) << test::read_file(home.ws_log);
  for (const auto& m : home.sent_messages()) {
    EXPECT_NE(m.value("connector_command_id", ""), "cmd-never") << dump_compact(m);
    if (m.value("type", "") == "task.command.ack" && m.value("connector_command_id", "") == "cmd-done") {
      EXPECT_EQ(m["status"], "completed") << dump_compact(m);
    }
  }
  EXPECT_NE(r.err.find("task_id=8 command_id=cmd-again"), std::string::npos) << r.err;
  EXPECT_LT(r.err.find("task_id=8 command_id=cmd-again"), r.err.find("task_id=7 command_id=cmd-cut")) << r.err;
}

}  // namespace
}  // namespace tc
