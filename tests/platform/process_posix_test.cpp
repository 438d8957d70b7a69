#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  EXPECT_FALSE(r->stdout_cut || r->stderr_cut);
  EXPECT_EQ(r->status.text(), "exit code: 3");
  EXPECT_FALSE(r->status.success());
}

TEST(RunCaptured, KeepsEachStreamUpToItsLimitAndDrainsTheRest) {
  struct Case {
    std::size_t out, err;
  } cases[] = {{3'000'000, 3'000'000}, {1000, 1001}, {0, 70'000}};
  for (const auto& c : cases) {
    SpawnOptions o;
    // Written after the flood: the child gets past it only if the rest is read.
    o.argv = {"/bin/sh", "-c",
              "head -c " + std::to_string(c.out) + " /dev/zero; head -c " + std::to_string(c.err) +
                  " /dev/zero >&2; echo done >&2; exit 5"};
    CaptureOptions capture;
    capture.max_output_bytes = 1000;
    auto r = run_captured(o, capture);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->stdout_text, std::string(std::min<std::size_t>(c.out, 1000), '\0')) << c.out;
    EXPECT_EQ(r->stderr_text.size(), 1000u) << c.err;
    EXPECT_EQ(r->stdout_cut, c.out > 1000) << c.out;
    EXPECT_TRUE(r->stderr_cut) << c.err;
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.text(), "exit code: 5");
  }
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

// As on Windows: what a child is given reaches it whole or not at all.
TEST(SpawnProcess, ANulInAnArgumentOrValueIsRefused) {
  const std::string nul("x\0--inject", 10);
  for (bool die_with_parent : {false, true}) {
    SpawnOptions arg{.argv = {"/bin/echo", nul}, .die_with_parent = die_with_parent};
    auto r = spawn_process(arg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "argument 1 of the program to start holds a NUL character");
  }
  SpawnOptions value{.argv = {"/bin/true"}};
  value.env_set = {{"TC_MODEL", nul}};
  auto r = spawn_process(value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "environment variable TC_MODEL holds a NUL character");
  SpawnOptions name{.argv = {"/bin/true"}};
  name.env_set = {{"TC_X=PATH", "/planted"}};
  EXPECT_FALSE(spawn_process(name));
}

// A bare name is looked up in the absolute PATH folders only: an empty
// entry, "." or a relative one would run a program planted in the current
// folder (posix_spawnp and execvp search them).
TEST(SpawnProcess, NoProgramComesFromTheCurrentFolder) {
  char tmpl[] = "/tmp/tc-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  for (const std::string& p : {dir + "/tc-planted", dir + "/sub/tc-planted"}) {
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\necho planted\n", f);
    std::fclose(f);
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  const char* saved = std::getenv("PATH");
  const std::string path = saved ? saved : "";
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ::setenv("PATH", (":.:sub:" + path + ":").c_str(), 1);
  auto plain = spawn_process(SpawnOptions{.argv = {"tc-planted"}});
  auto tied = spawn_process(SpawnOptions{.argv = {"tc-planted"}, .die_with_parent = true});
  ::setenv("PATH", (path + ":" + dir).c_str(), 1);
  auto found = run_captured(SpawnOptions{.argv = {"tc-planted"}});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_FALSE(plain);
  EXPECT_FALSE(tied);
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(found->stdout_text, "planted\n");
  std::filesystem::remove_all(dir);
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
