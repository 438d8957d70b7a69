#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/crypto.h"
#include "config/config.h"
#include "config/device_identity.h"
#include "support/harness.h"

namespace tc {
using namespace tc::config;
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Points the profile and the data folder (where the device key lives) into a
// temporary folder for the duration of a test.
class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "COMPUTERNAME", "HOSTNAME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("COMPUTERNAME", "test-box", 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  fs::path key_path() const { return home_.path() / "data" / "tessaryn-connector" / "device-key"; }

  TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConfigStore, SaveWritesTheExactFileAndReadsItBack) {
  ConnectorConfig c = default_connector_config();
  c.server_url = "https://wb.example/base";
  c.device_id = "dev-0123456789abcdef";
  c.device_label = "caf\xC3\xA9 \"box\"";
  WorkspaceConfig w1{"w\\1\t\x01\x7F/", "/src/one", "fp1", "one", "git@h:o/one.git", "main", true};
  WorkspaceConfig w2{"two", "/src/two", "fp2", std::nullopt, std::nullopt, std::nullopt, false};
  c.workspaces = {w1, w2};
  c.runtime.command = "/usr/bin/codex";
  c.runtime.env = {{"b", "2"}, {"B", "1"}, {"a\n", "\b\f\r"}};
  fs::path path = home_.path() / "new" / "nested" / "config.json";
  ASSERT_TRUE(save_config(path, c));

  const std::string want =
      "{\n"
      "  \"server_url\": \"https://wb.example/base\",\n"
      "  \"device_id\": \"dev-0123456789abcdef\",\n"
      "  \"device_label\": \"caf\xC3\xA9 \\\"box\\\"\",\n"
      "  \"token\": null,\n"
      "  \"workspaces\": [\n"
      "    {\n"
      "      \"label\": \"w\\\\1\\t\\u0001\x7F/\",\n"
      "      \"path\": \"/src/one\",\n"
      "      \"fingerprint\": \"fp1\",\n"
      "      \"repo_name\": \"one\",\n"
      "      \"repo_remote_url\": \"git@h:o/one.git\",\n"
      "      \"repo_branch\": \"main\",\n"
      "      \"is_git_repo\": true\n"
      "    },\n"
      "    {\n"
      "      \"label\": \"two\",\n"
      "      \"path\": \"/src/two\",\n"
      "      \"fingerprint\": \"fp2\",\n"
      "      \"repo_name\": null,\n"
      "      \"repo_remote_url\": null,\n"
      "      \"repo_branch\": null,\n"
      "      \"is_git_repo\": false\n"
      "    }\n"
      "  ],\n"
      "  \"runtime_model\": null,\n"
      "  \"runtime\": {\n"
      "    \"provider\": \"deepseek-tui\",\n"
      "    \"command\": \"/usr/bin/codex\",\n"
      "    \"args\": [],\n"
      "    \"env\": {\n"
      "      \"B\": \"1\",\n"
      "      \"a\\n\": \"\\b\\f\\r\",\n"
      "      \"b\": \"2\"\n"
      "    },\n"
      "    \"mode\": \"exec\",\n"
      "    \"permission\": \"full-access\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(read_file(path), want);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  auto back = load_config(path);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, c);

  // An empty environment map and no command are written "{}" and null.
  c.runtime = default_runtime_config();
  ASSERT_TRUE(save_config(path, c));
  EXPECT_NE(read_file(path).find("\"command\": null,\n    \"args\": [],\n    \"env\": {},\n"), std::string::npos);
}

TEST_F(ConfigStore, TokenIsProtectedOnDisk) {
  fs::path path = home_.path() / "cfg" / "config.json";
  ConnectorConfig c = default_connector_config();
  c.token = "tok-SECRET-123";
  ASSERT_TRUE(save_config(path, c));
  std::string text = read_file(path);
  EXPECT_EQ(text.find("tok-SECRET-123"), std::string::npos);
  EXPECT_NE(text.find("\"token\": \"protected:v1:"), std::string::npos);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_path()), 32u);
  auto back = load_config(path);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->token, "tok-SECRET-123");

  // A plain token edited into the file is read, and protected at the next save.
  write_file(path, R"({"device_id":"d","workspaces":[],"token":"plain-tok"})");
  auto plain = load_config(path);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->token, "plain-tok");
  ASSERT_TRUE(save_config(path, *plain));
  EXPECT_EQ(read_file(path).find("plain-tok"), std::string::npos);
  EXPECT_EQ(load_config(path)->token, "plain-tok");
}

TEST_F(ConfigStore, LostKeyMeansNoTokenAndOneWarning) {
  fs::path path = home_.path() / "config.json";
  ConnectorConfig c = default_connector_config();
  c.token = "tok-lost";
  ASSERT_TRUE(save_config(path, c));
  fs::remove(key_path());
  std::string before = read_file(path);

  ::testing::internal::CaptureStderr();
  auto back = load_config(path);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->token, std::nullopt);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("login again"), std::string::npos) << err;
  EXPECT_EQ(read_file(path), before);

  // A key that is another one (made anew) does not open the old token either.
  ConnectorConfig other = default_connector_config();
  other.token = "x";
  ASSERT_TRUE(save_config(home_.path() / "other.json", other));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_config(path)->token, std::nullopt);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("login again"), std::string::npos);
}

TEST_F(ConfigStore, BadFilesAreReportedAndLeftAlone) {
  struct Case { std::string content; std::string cause; bool parse; };
  const Case cases[] = {
      {"{\"device_id\":", "EOF while parsing a value at line 1 column 13", true},
      {"{\"device_id\":\"d\",\"workspaces\":[]}\n,", "trailing characters at line 2 column 1", true},
      {"{\"device_id\":\"\xC3\",\"workspaces\":[]}", "stream did not contain valid UTF-8", false},
  };
  fs::path path = home_.path() / "config.json";
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto got = load_config(path);
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().chain(),
              (std::vector<std::string>{
                  (c.parse ? "failed to parse connector config at " : "failed to read connector config at ") +
                      path.string(),
                  c.cause}));
    EXPECT_EQ(read_file(path), c.content);
  }
  auto folder = load_config(home_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().full(),
            "failed to read connector config at " + home_.path().string() + ": Is a directory (os error 21)");
}

TEST_F(ConfigStore, MissingFileGivesDefaultsAndWritesNothing) {
  fs::path path = home_.path() / "absent" / "config.json";
  auto c = load_config(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device_id, derive_device_id());
  EXPECT_EQ(c->runtime, default_runtime_config());
  EXPECT_TRUE(c->workspaces.empty());
  EXPECT_FALSE(c->server_url || c->device_label || c->token || c->runtime_model);
  EXPECT_FALSE(fs::exists(path.parent_path()));

  // An empty device id is derived in memory and written at the next save.
  fs::path edited = home_.path() / "edited.json";
  write_file(edited, R"({"device_id":"","workspaces":[]})");
  auto e = load_config(edited);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->device_id, derive_device_id());
  EXPECT_EQ(read_file(edited), R"({"device_id":"","workspaces":[]})");
  ASSERT_TRUE(save_config(edited, *e));
  EXPECT_NE(read_file(edited).find("\"device_id\": \"" + derive_device_id() + "\""), std::string::npos);
}

TEST_F(ConfigStore, SaveFailuresNameWhatFailed) {
  write_file(home_.path() / "plainfile", "x");
  auto dir_fail = save_config(home_.path() / "plainfile" / "sub" / "config.json", default_connector_config());
  ASSERT_FALSE(dir_fail);
  EXPECT_EQ(dir_fail.error().chain(),
            (std::vector<std::string>{"failed to create config dir " + (home_.path() / "plainfile" / "sub").string(),
                                      "Not a directory (os error 20)"}));

  ConnectorConfig bad = default_connector_config();
  bad.workspaces.push_back({"l", "/p\xFF", "f", {}, {}, {}, false});
  fs::path path = home_.path() / "config.json";
  write_file(path, "old");
  auto render_fail = save_config(path, bad);
  ASSERT_FALSE(render_fail);
  EXPECT_EQ(render_fail.error().full(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(path), "old");

  fs::create_directory(home_.path() / "adir");
  auto write_fail = save_config(home_.path() / "adir", default_connector_config());
  ASSERT_FALSE(write_fail);
  EXPECT_EQ(write_fail.error().plain(), "failed to write connector config at " + (home_.path() / "adir").string());
  EXPECT_TRUE(fs::is_directory(home_.path() / "adir"));
}

TEST_F(ConfigStore, SaveThroughALinkKeepsTheLink) {
  fs::path real = home_.path() / "dotfiles" / "config.json";
  fs::create_directories(real.parent_path());
  write_file(real, R"({"device_id":"d","workspaces":[]})");
  fs::path link = home_.path() / "config.json";
  fs::create_symlink(real, link);
  ASSERT_TRUE(save_config(link, *load_config(link)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(read_file(real).find("\"device_id\": \"d\""), std::string::npos);
}

TEST_F(ConfigStore, ConfigPathAndReliabilityFolder) {
  EXPECT_EQ(*resolve_config_path(std::string("rel/c.json")), fs::path("rel/c.json"));
  EXPECT_EQ(*resolve_config_path(std::nullopt), home_.path() / ".config" / "tessaryn-connector" / "config.json");
  ::setenv("XDG_CONFIG_HOME", "/xdg/conf", 1);
  EXPECT_EQ(*resolve_config_path(std::nullopt), fs::path("/xdg/conf/tessaryn-connector/config.json"));
  ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);
  EXPECT_EQ(*resolve_config_path(std::nullopt), home_.path() / ".config" / "tessaryn-connector" / "config.json");

  EXPECT_EQ(reliability_dir("/a/b/config.json"), fs::path("/a/b/reliability"));
  EXPECT_EQ(reliability_dir("config.json"), fs::path("reliability"));
}

TEST_F(ConfigStore, DeviceIdentity) {
  EXPECT_EQ(default_device_label(), "test-box");
  std::string id = derive_device_id();
  EXPECT_EQ(id, "dev-" + sha256_hex("test-box" + home_.path().string()).substr(0, 16));
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);

  ::setenv("COMPUTERNAME", "", 1);
  ::setenv("HOSTNAME", "other", 1);
  EXPECT_EQ(default_device_label(), "");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(default_device_label(), "other");
  ::setenv("HOSTNAME", "bad\xFF", 1);
  EXPECT_NE(default_device_label(), "bad\xFF");
  EXPECT_FALSE(default_device_label().empty());
}

}  // namespace
}  // namespace tc
