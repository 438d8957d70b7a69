/*
 * Runs real shell children through run_captured and checks what comes back: both output streams,
 * the exit or signal text, the timeout flag, and the error when nothing could start. The tests
 * fill a SpawnOptions, and a CaptureOptions where they need a time limit or stdin, then assert
 * success or failure before they read the value or the error.
 */
#include <gtest/gtest.h>

#include "platform/process.h"

namespace tc::platform {
namespace {

TEST(RunCaptured, DrainsBothOutputsAndReportsExit) {
  SpawnOptions o;
  // Enough output on both pipes to block a child whose reader drains one at a time.
  o.argv = {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3"};
  auto r = run_captured(o);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->stdout_text.size(), 300000u);
  EXPECT_EQ(r->stderr_text.size(), 300000u);
  EXPECT_EQ(r->status.text(), "exit code: 3");
  EXPECT_FALSE(r->status.success());
}

TEST(RunCaptured, KillsAChildThatOutlivesTheLimit) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "echo started; sleep 30"};
  CaptureOptions c;
  c.timeout = std::chrono::milliseconds(300);
  auto r = run_captured(o, c);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->stdout_text, "started\n");
  EXPECT_EQ(r->status.text(), "signal: 9 (SIGKILL)");
}

TEST(RunCaptured, WorkingFolderEnvironmentAndStdin) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "pwd; echo \"$TC_PROBE\"; cat"};
  o.cwd = "/tmp";
  o.env_set = {{"TC_PROBE", "value"}};
  CaptureOptions c;
  c.stdin_text = "from stdin";
  auto r = run_captured(o, c);
  ASSERT_TRUE(r) << r.error().full();
  // cat ends only at the end of its input, so stdin must be closed once the text is written.
  EXPECT_EQ(r->stdout_text, "/tmp\nvalue\nfrom stdin");
}

TEST(RunCaptured, MissingProgramFailsToStart) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  auto r = run_captured(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("os error 2"), std::string::npos);
}

}  // namespace
}  // namespace tc::platform
