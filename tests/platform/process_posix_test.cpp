#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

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
  EXPECT_EQ(r->stdout_text, "/tmp\nvalue\nfrom stdin");
}

TEST(RunCaptured, MissingProgramFailsToStart) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  auto r = run_captured(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("os error 2"), std::string::npos);
}

// Short turns are the calling thread's only: what it starts (the other
// threads, a runtime) gets the usual turns.
TEST(ThreadScheduling, ShortTurnsStayWithTheCallingThread) {
  struct Attr {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  };
  auto attr = [] {
    Attr a{};
    EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0), 0);
    return a;
  };
  const Attr before = attr();
  std::uint64_t favoured = 0, started_from_it = 0;
  std::thread([&] {
    favour_thread_latency();
    favoured = attr().runtime;
    std::thread([&] { started_from_it = attr().runtime; }).join();
  }).join();
  // Kernels before 6.12 keep no turn length for ordinary threads.
  if (favoured != before.runtime) {
    EXPECT_EQ(favoured, 100'000u);
    EXPECT_EQ(started_from_it, before.runtime);
  }
  EXPECT_EQ(attr().runtime, before.runtime);
}

}  // namespace
}  // namespace tc::platform
