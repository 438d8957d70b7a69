#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stop_token>
#include <thread>

#include "platform/process.h"
#include "platform/process_tree.h"
#include "support/harness.h"

namespace tc::platform {
namespace {

using namespace std::chrono_literals;

// Alive and not a zombie (an orphan's zombie may wait for a reaper that is slow or absent).
// read_file, not an istreambuf_iterator: that throws when the process ends
// between the open and the read.
bool alive(std::uint32_t pid) {
  const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool gone_soon(std::uint32_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(ProcessTree, KillsTheChildItsGroupAndDescendantsThatLeftTheGroup) {
  test::TempDir dir;
  // The child starts a grandchild in its group, one in a session of its own
  // (which leaves the group), and that one starts a great-grandchild.
  test::write_script(dir / "tree.sh",
                     "#!/bin/sh\n"
                     "sleep 1000 &\n"
                     "echo $!\n"
                     "setsid sh -c 'sleep 1000 & echo $!; exec sleep 1000' &\n"
                     "echo $!\n"
                     "wait\n");
  SpawnOptions o;
  o.argv = {(dir / "tree.sh").string()};
  o.stderr_mode = StdioMode::Null;
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  const auto root = static_cast<std::uint32_t>(child->pid());

  // Read the three pids the tree reports.
  std::string out;
  char buf[256];
  while (std::count(out.begin(), out.end(), '\n') < 3) {
    auto n = child->stdout_pipe().read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    out.append(buf, *n);
  }
  std::istringstream in(out);
  std::vector<std::uint32_t> pids(3);
  in >> pids[0] >> pids[1] >> pids[2];
  // Wait until the setsid one really left our group.
  for (int i = 0; i < 500 && ::getpgid(static_cast<pid_t>(pids[2])) == static_cast<pid_t>(root); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(::getpgid(static_cast<pid_t>(pids[2])), static_cast<pid_t>(root));
  ASSERT_NE(::getpgid(static_cast<pid_t>(pids[1])), static_cast<pid_t>(root));

  auto members = process_tree_members(root);
  for (auto p : pids) EXPECT_NE(std::find(members.begin(), members.end(), p), members.end()) << p;

  ASSERT_TRUE(kill_process_tree(root));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  for (auto p : pids) EXPECT_TRUE(gone_soon(p)) << "pid " << p << " survived";
}

TEST(ProcessTree, MissingProcessAndRefusedTargetsAreFailures) {
  SpawnOptions o;
  o.argv = {"/bin/true"};
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  auto pid = static_cast<std::uint32_t>(child->pid());
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(is_process_running(pid));
  auto r = kill_process_tree(pid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "process " + std::to_string(pid) + " is not running");

  for (std::uint32_t refused : {0u, 1u, static_cast<std::uint32_t>(::getpid()), 0x80000000u, 0xffffffffu}) {
    auto k = kill_process_tree(refused);
    ASSERT_FALSE(k) << refused;
    EXPECT_EQ(k.error().plain(), "refusing to kill process " + std::to_string(refused));
  }
  EXPECT_TRUE(is_process_running(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(is_process_running(1));
  EXPECT_FALSE(is_process_running(0));
}

TEST(ProcessTree, ZombieRootStillCountsAsKilled) {
  SpawnOptions o;
  o.argv = {"/bin/true"};
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  auto pid = static_cast<std::uint32_t>(child->pid());
  while (alive(pid)) std::this_thread::sleep_for(5ms);  // exited, not yet reaped
  EXPECT_TRUE(kill_process_tree(pid));
  EXPECT_TRUE(child->wait());
}

TEST(ProcessTree, ReaperSleepsUntilAChildStartsAndReapsTheOrphansOfItsTree) {
  become_child_subreaper();  // this test's own process: ctest runs each test alone
  ASSERT_FALSE(reap_adopted_children());
  // No child since that look: the wait lasts until it is stopped, not a poll.
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  wait_to_reap(false, 20ms, stop.get_token());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  stopper.join();

  // A child whose own child outlives it: polled while the orphan runs, which
  // is reaped once it ends.
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 0.3 & exit 0"};
  o.stdout_mode = StdioMode::Null;
  o.stderr_mode = StdioMode::Null;
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  bool left = reap_adopted_children();
  EXPECT_TRUE(left);
  std::stop_source never;
  for (int i = 0; left && i < 500; ++i) {
    wait_to_reap(left, 20ms, never.get_token());
    left = reap_adopted_children();
  }
  EXPECT_FALSE(left);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tc::platform
