/*
 * Eight threads each add ten workspaces through one SharedConfig, after which memory and file must
 * both hold all 80, so changing and saving have to act as one step.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/shared_config.h"
#include "support/harness.h"

namespace tc {
namespace {

TEST(SharedConfigTest, ConcurrentSavesKeepEveryChange) {
  test::TempDir tmp;
  config::SharedConfig shared(tmp.path() / "config.json", config::ConnectorConfig{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Path and fingerprint differ for each pair, such as "/w/3-7" and "sha256:307", so each
        // upsert appends; the shared label "w" does not make entries match.
        config::WorkspaceConfig ws{"w", "/w/" + std::to_string(t) + "-" + std::to_string(i),
                                   "sha256:" + std::to_string(t * 100 + i), {}, {}, {}, false};
        ASSERT_TRUE(shared.update_and_save([&](config::ConnectorConfig& c) { config::upsert_workspace(c.workspaces, ws); }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.workspaces().size(), 80u);
  const std::string file = test::read_file(tmp.path() / "config.json");
  // The closing quote in the search keeps "sha256:1" from matching inside "sha256:100".
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_NE(file.find("\"sha256:" + std::to_string(t * 100 + i) + "\""), std::string::npos);

  // A failed write keeps the change in memory.
  config::SharedConfig unwritable(tmp.path() / "no-such-dir/file/config.json", config::ConnectorConfig{});
  // The configuration's parent is now a regular file, so the save cannot succeed.
  test::write_file(tmp.path() / "no-such-dir/file", "a file where a folder should be");
  EXPECT_FALSE(unwritable.update_and_save([](config::ConnectorConfig& c) { c.device_id = "changed"; }));
  EXPECT_EQ(unwritable.snapshot().device_id, "changed");
}

}  // namespace
}  // namespace tc
