// The census the cancel tests rely on finds a process by its working folder:
// without it, "nothing left" would hold for any tree.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/text.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/harness.h"
#include "support/process_census.h"

namespace tc {
namespace {

TEST(ProcessCensus, FindsAProcessInTheFolderUntilItEnds) {
  test::TempDir dir;
  const auto inside = dir / "project" / "sub";
  std::filesystem::create_directories(inside);
  platform::SpawnOptions spawn;
  if (platform::platform_name() == "windows")
    spawn.argv = {path_text(test::test_programs_dir() / "child.exe"), "sleep", "60"};
  else
    spawn.argv = {"sleep", "60"};
  spawn.cwd = path_text(inside);
  auto child = platform::spawn_process(spawn);
  ASSERT_TRUE(child) << child.error().full();
  auto found = test::processes_in(dir / "project");
  for (int i = 0; i < 50 && found.empty(); ++i) {  // a child still starting
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = test::processes_in(dir / "project");
  }
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(test::processes_in(dir / "other"), std::vector<std::string>{});
  child->kill_group();
  (void)child->wait();
  EXPECT_EQ(test::processes_left_in(dir / "project"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tc
