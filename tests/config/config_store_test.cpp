/*
 * Saves and loads configurations in a temporary profile and compares the exact bytes on disk, the
 * values read back and the error texts. Most tests follow a round trip: save_config renders the
 * whole text, protects the token and writes, then load_config parses the file and opens the token
 * again. A load never writes, so derived values such as the device id reach the disk only with the
 * next save. The fixture sets the environment before each test body, and both the device label and
 * the derived id depend on it.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "config/config.h"
#include "config/device_identity.h"
#include "config/store_fixture.h"
#include "platform/host.h"
#include "platform/known_folders.h"
#include "platform/secret_store.h"

namespace tc {
using namespace tc::config;
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::ConfigStore;

const bool kWindows = platform::platform_name() == "windows";

// A system failure as the tests compare it: Linux's own words; on Windows
// only the code, "(os error N)", since Wine's words are not Windows' own.
std::string os_text(std::string text) {
  // Both searches run from the end, so a path in the message that itself holds ": " does not
  // mislead them. For "a: Words (os error 1)" the code starts at 8, the colon is at 1 and start is
  // 3; erasing 6 characters leaves "a: (os error 1)". With no colon, everything before the bracket
  // goes.
  const auto code = text.rfind(" (os error ");
  if (!kWindows || code == std::string::npos) return text;
  const auto colon = text.rfind(": ", code);
  const std::size_t start = colon == std::string::npos ? 0 : colon + 2;
  return text.erase(start, code + 1 - start);
}

TEST_F(ConfigStore, SaveWritesTheExactFileAndReadsItBack) {
  ConnectorConfig c = default_connector_config();
  c.server_url = "https://wb.example/base";
  c.device_id = "dev-0123456789abcdef";
  c.device_label = "caf\xC3\xA9 \"box\"";
  WorkspaceConfig w1{"w\\1\t\x01\x7F/", "/src/one", "fp1", "one", "git@h:o/one.git", "main", true};
  WorkspaceConfig w2{"two", "/src/two", "fp2", std::nullopt, std::nullopt, std::nullopt, false};
  c.workspaces = {w1, w2};
  c.runtime.command = "/usr/bin/codex";
  // The keys are given out of order on purpose: the file lists them by byte value, "B" (0x42),
  // then "a\n" (0x61), then "b" (0x62), so the same map gives the same text.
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
  // The whole text is compared, so key order, two-space indentation, explicit nulls and the
  // missing newline at the end are all part of the format.
  EXPECT_EQ(read_file(path), want);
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
  // The prefix marks a value as protected; a token without it is taken as plain text, as the
  // second half of this test relies on.
  EXPECT_NE(text.find("\"token\": \"" + std::string(platform::kProtectedSecretPrefix)), std::string::npos);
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

TEST_F(ConfigStore, BadFilesAreReportedAndLeftAlone) {
  struct Case { std::string content; std::string cause; bool parse; };
  // The first text is 13 characters long and ends where a value should start, hence column 13. In
  // the second the stray comma is the first character after the newline. In the third, 0xC3 opens
  // a two-byte sequence but a quote follows, so the file fails as text before any parsing, and the
  // outer message says "read" and not "parse".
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
    // The chain runs from the outermost message to the root cause, and having exactly two entries
    // is part of the check.
    EXPECT_EQ(got.error().chain(),
              (std::vector<std::string>{
                  (c.parse ? "failed to parse connector config at " : "failed to read connector config at ") +
                      path_text(path),
                  c.cause}));
    EXPECT_EQ(read_file(path), c.content);
  }
  // A folder exists, so it must not be taken for a missing file, which would give defaults without
  // an error.
  auto folder = load_config(home_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(os_text(folder.error().full()), "failed to read connector config at " + path_text(home_.path()) + ": " +
                                                (kWindows ? "(os error 1)" : "Is a directory (os error 21)"));
}

TEST_F(ConfigStore, MissingFileGivesDefaultsAndWritesNothing) {
  // The parent folder is missing as well, so the last check on this path also shows that loading
  // creates no folder.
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
  // A regular file stands where a folder is needed, so creating "sub" below it fails before the
  // configuration itself is touched.
  write_file(home_.path() / "plainfile", "x");
  auto dir_fail = save_config(home_.path() / "plainfile" / "sub" / "config.json", default_connector_config());
  ASSERT_FALSE(dir_fail);
  ASSERT_EQ(dir_fail.error().chain().size(), 2u);
  EXPECT_EQ(dir_fail.error().chain()[0], "failed to create config dir " + path_text(home_.path() / "plainfile" / "sub"));
  EXPECT_EQ(os_text(dir_fail.error().chain()[1]), kWindows ? "(os error 183)" : "Not a directory (os error 20)");

  ConnectorConfig bad = default_connector_config();
  // A path with the byte 0xFF cannot be put into JSON text. Rendering comes before the file is
  // opened for writing, so the failure leaves "old" in place; opening first could have truncated
  // it.
  bad.workspaces.push_back({"l", "/p\xFF", "f", {}, {}, {}, false});
  fs::path path = home_.path() / "config.json";
  write_file(path, "old");
  auto render_fail = save_config(path, bad);
  ASSERT_FALSE(render_fail);
  EXPECT_EQ(render_fail.error().full(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(path), "old");

  // The target itself is a folder here: its parent exists, so the folder step passes and the
  // failure comes from the write, with the folder left standing.
  fs::create_directory(home_.path() / "adir");
  auto write_fail = save_config(home_.path() / "adir", default_connector_config());
  ASSERT_FALSE(write_fail);
  EXPECT_EQ(write_fail.error().plain(), "failed to write connector config at " + path_text(home_.path() / "adir"));
  EXPECT_TRUE(fs::is_directory(home_.path() / "adir"));
}

// The profile's path text is part of the id: $HOME on Linux, the known
// folder on Windows.
TEST_F(ConfigStore, DeviceIdentity) {
  EXPECT_EQ(default_device_label(), "test-box");
  const fs::path profile = platform::platform_name() == "windows" ? *platform::user_profile_dir() : home_.path();
  std::string id = derive_device_id();
  // The label and the profile path are joined without a separator and hashed, and the first 16 hex
  // digits are kept: 4 characters of "dev-" plus 16 make the 20 checked next. Changing either
  // input, or their order, gives the device another id.
  EXPECT_EQ(id, "dev-" + sha256_hex("test-box" + path_text(profile)).substr(0, 16));
  EXPECT_EQ(id.size(), 20u);
  // The search starts at 4 to skip the prefix, whose "v" and "-" are not hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);

  // A variable that is set but empty still counts: the label is then "" and HOSTNAME is not
  // consulted. Only unsetting COMPUTERNAME lets "other" through.
  env_.set("COMPUTERNAME", "");
  env_.set("HOSTNAME", "other");
  EXPECT_EQ(default_device_label(), "");
  env_.unset("COMPUTERNAME");
  EXPECT_EQ(default_device_label(), "other");
}

// A token protected on the other system, or damaged, reads as none, with
// one warning; the file stays as it was.
TEST_F(ConfigStore, ATokenThatDoesNotOpenMeansNoTokenAndOneWarning) {
  // Picks whichever prefix this system does not use itself, so the same test works in both
  // directions.
  const std::string_view other = platform::kProtectedSecretPrefix == platform::kPosixSecretPrefix
                                     ? platform::kDpapiSecretPrefix
                                     : platform::kPosixSecretPrefix;
  ConnectorConfig saved = default_connector_config();
  saved.token = "tok-mine";
  fs::path mine = home_.path() / "mine.json";
  ASSERT_TRUE(save_config(mine, saved));
  // Loading the untouched token first shows that it opens, so the later failure can only come from
  // the changed character.
  auto own = load_config(mine);
  ASSERT_TRUE(own) << own.error().full();
  std::string stored = (*parse_json(read_file(mine)))["token"].get<std::string>();
  std::string damaged = stored;
  // Base64 padding can fill only the last two characters, so the eighth from the end is a data
  // character and changing it alters the decoded bytes, not just the form of the text.
  char& c = damaged[damaged.size() - 8];  // in the tag or signature at the end
  c = c == 'A' ? 'B' : 'A';

  // Sixty bytes encode to exactly 80 characters without padding, so the foreign token is
  // well-formed base64 after its prefix.
  for (const std::string& token : {std::string(other) + base64_encode(std::string(60, 'x')), damaged}) {
    SCOPED_TRACE(token);
    fs::path path = home_.path() / "config.json";
    // The token is pasted in unescaped, which works because base64 holds no quote or backslash.
    write_file(path, R"({"device_id":"d","workspaces":[],"token":")" + token + R"("})");
    expect_no_token_and_one_warning(path);
  }
}

}  // namespace
}  // namespace tc
