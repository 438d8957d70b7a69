// The store on Windows: the configuration under the roaming known folder,
// tokens under DPAPI.
#include <gtest/gtest.h>
#include <windows.h>

#include "config/config.h"
#include "config/store_fixture.h"
#include "platform/known_folders.h"
#include "platform/links.h"

namespace tc {
using namespace tc::config;
namespace {

namespace fs = std::filesystem;
using test::ConfigStore;
using test::read_file;

TEST_F(ConfigStore, ConfigUnderTheRoamingFolderAndReliabilityBesideIt) {
  env_.set("APPDATA", "C:\\elsewhere");  // the shell's folder counts, not the variable
  const fs::path want = *platform::roaming_app_data_dir() / "tessaryn-connector" / "config.json";
  EXPECT_EQ(*resolve_config_path(std::nullopt), want);
  EXPECT_EQ(want.parent_path().parent_path(), *platform::user_profile_dir() / "AppData" / "Roaming");
  EXPECT_EQ(*resolve_config_path(std::string("rel\\c.json")), fs::path("rel\\c.json"));
  EXPECT_EQ(reliability_dir("C:\\a\\b\\config.json"), fs::path("C:\\a\\b\\reliability"));
  EXPECT_EQ(reliability_dir("config.json"), fs::path("reliability"));
}

TEST_F(ConfigStore, TheTokenIsADpapiBlobOnDisk) {
  fs::path path = home_.path() / "config.json";
  ConnectorConfig c = default_connector_config();
  c.token = "tok-SECRET-123";
  ASSERT_TRUE(save_config(path, c));
  EXPECT_NE(read_file(path).find("\"token\": \"protected:dpapi:v1:"), std::string::npos);
  EXPECT_EQ(load_config(path)->token, "tok-SECRET-123");
}

// MinGW's std::filesystem never reports a symbolic link: the store asks
// the system itself, and rewrites the file the link points to.
TEST_F(ConfigStore, SaveThroughALinkKeepsTheLink) {
  fs::path real = home_.path() / "dotfiles" / "config.json";
  fs::create_directories(real.parent_path());
  test::write_file(real, R"({"device_id":"d","workspaces":[]})");
  fs::path link = home_.path() / "config.json";
  const bool made = ::CreateSymbolicLinkW(link.c_str(), real.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (!made || !platform::is_link(link)) GTEST_SKIP() << "this system makes no symbolic link here";
  ASSERT_TRUE(save_config(link, *load_config(link)));
  EXPECT_TRUE(platform::is_link(link));
  EXPECT_NE(read_file(real).find("\"device_id\": \"d\""), std::string::npos);
}

}  // namespace
}  // namespace tc
