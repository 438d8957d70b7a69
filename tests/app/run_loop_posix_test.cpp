// `run` tests that use what only Linux has here: standard streams closed at
// the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "run_loop_fixture.h"

namespace tc {
namespace {

using namespace run_loop_fixture;

// Started with its standard streams closed, the connector puts /dev/null on
// them: otherwise its sockets, counters and journal files take those numbers,
// and what it says on standard error lands inside them.
TEST_F(RunLoop, StartedWithClosedStreamsKeepsThemOffItsOwnFiles) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  fake.set_script(ws_script(home, Json{{"replies", sync_reply()},
                                       {"steps", {{{"op", "expect"}, {"contains", "\"journal.sync\""}}}}}));
  std::string binary = test::connector_binary().string();
  std::string config = home.config.string();
  std::string env_home = "HOME=" + home.dir.path().string();
  std::string config_flag = "--config", run = "run", path = "PATH=/usr/bin:/bin";
  std::vector<char*> argv = {binary.data(), config_flag.data(), config.data(), run.data(), nullptr};
  std::vector<char*> envp = {env_home.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  for (int fd = 0; fd <= 2; ++fd) ASSERT_EQ(posix_spawn_file_actions_addclose(&actions, fd), 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // Once it is online, with everything it keeps open.
  (void)test::eventually([&] { return home.sent_messages().size() >= 2; });
  std::vector<std::string> streams;
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    streams.push_back(ec ? "closed" : target.string());
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_GE(home.sent_messages().size(), 2u) << "never came online";
  EXPECT_EQ(streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
}

}  // namespace
}  // namespace tc
