#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/trace.h"
#include "support/capture_stderr.h"

namespace tc {
namespace {

using namespace std::chrono_literals;

TEST(Trace, LineFormAndSentTrace) {
  test::StderrCapture err;
  write_connector_trace("-", "journal_sync_applied", "command_gc=0 event_gc=0 lock_gc=0");
  write_connector_trace("cmd-9", "empty_detail", "");
  auto start = std::chrono::steady_clock::now();
  write_sent_trace(SendTrace{"cmd-1", "task_id=42 status=running"}, start - 3ms, start);
  auto lines = err.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string ts = R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("connector_trace " + ts +
                                                    " command_id=- phase=journal_sync_applied command_gc=0 event_gc=0 lock_gc=0")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("connector_trace " + ts + " command_id=cmd-9 phase=empty_detail ")))
      << lines[1];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[2], m,
                               std::regex("connector_trace " + ts +
                                          " command_id=cmd-1 phase=ws_writer_sent task_id=42 status=running "
                                          "queue_ms=(\\d+) send_ms=(\\d+)")))
      << lines[2];
  EXPECT_GE(std::stoull(m[1]), 3u);
  EXPECT_GE(std::stoull(m[1]), std::stoull(m[2]));
}

}  // namespace
}  // namespace tc
