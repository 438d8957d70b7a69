#include <gtest/gtest.h>

#include <filesystem>

#include "app/workspace_command.h"
#include "support/workspace_helpers.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::capture_fd;
using test::TempDir;
using test::write_file;

class CommandTest : public ::testing::Test {
 protected:
  Result<void> run(const cli::WorkspaceCommand& command, const app::WorkspaceSync& sync = {}) {
    Result<void> result;
    err = capture_fd(2, [&] { out = capture_fd(1, [&] { result = app::run_workspace_command(config_path, config, {command}, sync); }); });
    return result;
  }
  TempDir tmp;
  fs::path config_path = tmp.path() / "conf/config.json";
  config::ConnectorConfig config = config::default_connector_config();
  std::string out, err;
};

TEST_F(CommandTest, SetStoresPrintsAndSyncsWhenPaired) {
  fs::path folder = tmp.path() / "proj";
  fs::create_directories(folder);
  ASSERT_TRUE(run(cli::workspace_cmd::Set{folder.string(), std::string("Proj")}));
  ASSERT_EQ(config.workspaces.size(), 1u);
  EXPECT_EQ(config.workspaces[0].label, "Proj");
  EXPECT_EQ(out, serialize_workspace_probe(workspace_probe_from_config(config.workspaces[0], true, std::nullopt)) + "\n");
  EXPECT_EQ(err, "");
  auto loaded = config::load_config(config_path);
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(loaded->workspaces, config.workspaces);

  int syncs = 0;
  app::WorkspaceSync ok_sync = [&](const config::ConnectorConfig& c) -> Result<void> {
    ++syncs;
    EXPECT_EQ(c.workspaces.size(), 1u);
    return {};
  };
  ASSERT_TRUE(run(cli::workspace_cmd::Set{folder.string(), std::nullopt}, ok_sync));
  EXPECT_EQ(syncs, 0);  // not paired: no sync, no message
  EXPECT_EQ(config.workspaces.size(), 1u);  // the same folder replaces its entry
  EXPECT_EQ(config.workspaces[0].label, "proj");

  config.server_url = "https://example.com";
  config.token = " ";
  ASSERT_TRUE(run(cli::workspace_cmd::Set{folder.string(), std::nullopt}, ok_sync));
  EXPECT_EQ(syncs, 0);  // a blank token counts as none
  config.token = "t0k";
  ASSERT_TRUE(run(cli::workspace_cmd::Set{folder.string(), std::nullopt}, ok_sync));
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(err, "synced workspaces to server\n");
  app::WorkspaceSync bad_sync = [](const config::ConnectorConfig&) -> Result<void> { return fail(Error("refused").context("sync")); };
  ASSERT_TRUE(run(cli::workspace_cmd::Set{folder.string(), std::nullopt}, bad_sync));
  EXPECT_EQ(err, "warning: workspace saved locally but sync failed: sync: refused\n");

  auto missing = run(cli::workspace_cmd::Set{(tmp.path() / "nope").string(), std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().plain().starts_with("workspace path does not exist: "));
  EXPECT_EQ(out, "");
}

TEST_F(CommandTest, ProbeReportsFailuresAsResults) {
  fs::path folder = tmp.path() / "proj";
  fs::create_directories(folder);
  write_file(tmp.path() / "file.txt", "x");
  ASSERT_TRUE(run(cli::workspace_cmd::Probe{folder.string(), false}));
  EXPECT_EQ(out, "ok proj\n");
  ASSERT_TRUE(run(cli::workspace_cmd::Probe{(tmp.path() / "file.txt").string(), false}));
  EXPECT_EQ(out, "failed workspace path is not a directory: " + test::stored_path_text(tmp.path() / "file.txt") + "\n");
  ASSERT_TRUE(run(cli::workspace_cmd::Probe{(tmp.path() / "nope").string(), true}));
  EXPECT_EQ(out, serialize_workspace_probe(failed_workspace_probe("workspace path does not exist: " +
                                                                  (tmp.path() / "nope").string())) + "\n");
  EXPECT_FALSE(fs::exists(config_path));
}

TEST_F(CommandTest, TreeAndRead) {
  fs::path folder = tmp.path() / "proj";
  write_file(folder / "src/main.rs", "fn main() {}\n");
  write_file(folder / "exact.txt", std::string(65536, 'x'));
  write_file(folder / "long.txt", std::string(65537, 'y'));
  config.workspaces.push_back(test::workspace_at(folder, "proj", "sha256:p"));

  ASSERT_TRUE(run(cli::workspace_cmd::Tree{"proj", UINT64_MAX, false}));
  EXPECT_EQ(out, "\xE2\x96\xBE proj\n  \xE2\x80\xA2 exact.txt\n  \xE2\x80\xA2 long.txt\n  \xE2\x96\xBE src\n"
                 "    \xE2\x80\xA2 main.rs\n");
  ASSERT_TRUE(run(cli::workspace_cmd::Tree{"sha256:p", 1, true}));
  EXPECT_TRUE(out.starts_with("{\n  \"name\": \"proj\",\n  \"kind\": \"dir\",\n")) << out;
  EXPECT_TRUE(out.ends_with("}\n"));
  EXPECT_EQ(run(cli::workspace_cmd::Tree{"other", 3, false}).error().full(), "workspace not found: other");

  ASSERT_TRUE(run(cli::workspace_cmd::Read{"proj", "src/main.rs"}));
  EXPECT_EQ(out, "fn main() {}\n");
  EXPECT_EQ(err, "");
  ASSERT_TRUE(run(cli::workspace_cmd::Read{"proj", "exact.txt"}));
  EXPECT_EQ(out.size(), 65536u);
  EXPECT_EQ(err, "");
  ASSERT_TRUE(run(cli::workspace_cmd::Read{"proj", "long.txt"}));
  EXPECT_EQ(out, std::string(65536, 'y'));
  EXPECT_EQ(err, "\n[truncated at 65536 bytes]\n");
  EXPECT_EQ(run(cli::workspace_cmd::Read{"proj", "../x"}).error().full(), "path must stay inside authorized workspace: ../x");
  EXPECT_FALSE(run(cli::workspace_cmd::List{}));
}

}  // namespace
}  // namespace tc::workspace
