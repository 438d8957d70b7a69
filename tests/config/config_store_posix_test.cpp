// The store on Linux: owner-only modes, the device key file, XDG folders,
// links to the configuration, label bytes that are not UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "config/device_identity.h"
#include "config/store_fixture.h"

namespace tc {
using namespace tc::config;
namespace {

namespace fs = std::filesystem;
using test::ConfigStore;
using test::read_file;
using test::write_file;

// The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
// type, so a regular file compares equal to 0600 only if no further bit is set.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ConfigStore, FilesFoldersAndTheKeyAreTheOwnersOnly) {
  // Neither "new" nor "nested" exists yet, so the save has to create both levels, and each is
  // checked for 0700 below.
  fs::path path = home_.path() / "new" / "nested" / "config.json";
  ConnectorConfig c = default_connector_config();
  c.token = "tok-SECRET-123";
  ASSERT_TRUE(save_config(path, c));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_path()), 32u);
}

TEST_F(ConfigStore, LostKeyMeansNoTokenAndOneWarning) {
  fs::path path = home_.path() / "config.json";
  ConnectorConfig c = default_connector_config();
  c.token = "tok-lost";
  ASSERT_TRUE(save_config(path, c));
  fs::remove(key_path());
  expect_no_token_and_one_warning(path);

  // A key that is another one (made anew) does not open the old token either.
  ConnectorConfig other = default_connector_config();
  // With a token to protect and no key on disk, this save makes a fresh key at the same
  // key_path(), which the first file's token was not protected with.
  other.token = "x";
  ASSERT_TRUE(save_config(home_.path() / "other.json", other));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_config(path)->token, std::nullopt);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("login again"), std::string::npos);
}

TEST_F(ConfigStore, SaveThroughALinkKeepsTheLink) {
  fs::path real = home_.path() / "dotfiles" / "config.json";
  fs::create_directories(real.parent_path());
  write_file(real, R"({"device_id":"d","workspaces":[]})");
  fs::path link = home_.path() / "config.json";
  fs::create_symlink(real, link);
  ASSERT_TRUE(save_config(link, *load_config(link)));
  EXPECT_TRUE(fs::is_symlink(link));
  // The space after the colon is the proof: the text written above had none, so a match means the
  // save rewrote the target and not just the link's own place.
  EXPECT_NE(read_file(real).find("\"device_id\": \"d\""), std::string::npos);
}

TEST_F(ConfigStore, ConfigPathAndReliabilityFolder) {
  EXPECT_EQ(*resolve_config_path(std::string("rel/c.json")), fs::path("rel/c.json"));
  EXPECT_EQ(*resolve_config_path(std::nullopt), home_.path() / ".config" / "tessaryn-connector" / "config.json");
  env_.set("XDG_CONFIG_HOME", "/xdg/conf");
  EXPECT_EQ(*resolve_config_path(std::nullopt), fs::path("/xdg/conf/tessaryn-connector/config.json"));
  // A relative XDG_CONFIG_HOME is ignored as if it were unset, and the path falls back to .config
  // under HOME.
  env_.set("XDG_CONFIG_HOME", "relative/conf");
  EXPECT_EQ(*resolve_config_path(std::nullopt), home_.path() / ".config" / "tessaryn-connector" / "config.json");

  EXPECT_EQ(reliability_dir("/a/b/config.json"), fs::path("/a/b/reliability"));
  EXPECT_EQ(reliability_dir("config.json"), fs::path("reliability"));
}

TEST_F(ConfigStore, ALabelThatIsNotUtf8IsPassedOver) {
  env_.unset("COMPUTERNAME");
  // The byte 0xFF never occurs in UTF-8. COMPUTERNAME, which the fixture sets, had to go first
  // because it is preferred to HOSTNAME and would hide this value.
  env_.set("HOSTNAME", "bad\xFF");
  EXPECT_NE(default_device_label(), "bad\xFF");
  EXPECT_FALSE(default_device_label().empty());
}

}  // namespace
}  // namespace tc
