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

}  // namespace
}  // namespace tc
