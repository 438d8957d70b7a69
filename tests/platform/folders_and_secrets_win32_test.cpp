// Known folders, the device label and DPAPI through Win32 itself (under Wine:
// the prefix's own folders, and a DPAPI that is not bound to a user).
#include <gtest/gtest.h>
#include <windows.h>

#include "common/crypto.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/known_folders.h"
#include "platform/secret_store.h"
#include "support/scoped_env.h"

namespace tc::platform {
namespace {

namespace fs = std::filesystem;

bool is_folder(const std::optional<fs::path>& path) {
  if (!path) return false;
  auto info = file_info(*path);
  return info && *info && (*info)->kind == FileKind::Folder;
}

TEST(KnownFolders, TheShellsFoldersAndNeverTheEnvironment) {
  const auto profile = user_profile_dir();
  const auto roaming = roaming_app_data_dir();
  const auto local = local_app_data_dir();
  ASSERT_TRUE(is_folder(profile) && is_folder(roaming) && is_folder(local));
  EXPECT_TRUE(profile->is_absolute());
  // The default layout, which Wine's prefix has too.
  EXPECT_EQ(*roaming, *profile / "AppData" / "Roaming");
  EXPECT_EQ(*local, *profile / "AppData" / "Local");

  test::ScopedEnv env({{"APPDATA", "C:\\elsewhere"}, {"LOCALAPPDATA", ""}, {"USERPROFILE", std::nullopt}});
  EXPECT_EQ(user_profile_dir(), profile);
  EXPECT_EQ(roaming_app_data_dir(), roaming);
  EXPECT_EQ(local_app_data_dir(), local);
}

TEST(ComputerName, FirstValidVariableAsItIsElseLocalDevice) {
  const wchar_t lone[] = {L'p', 0xD800, L'c', 0};
  struct Case {
    const wchar_t* computer;  // nullptr: unset
    const wchar_t* host;
    std::string label;
  };
  const Case cases[] = {
      {L" box ", L"other", " box "},
      {L"", L"other", ""},
      {lone, L"host-\x4E2D", "host-\xE4\xB8\xAD"},
      {nullptr, L"h", "h"},
      {lone, lone, "local device"},
      {nullptr, nullptr, "local device"},
  };
  test::ScopedEnv env({{"COMPUTERNAME", std::nullopt}, {"HOSTNAME", std::nullopt}});
  for (const auto& c : cases) {
    ::SetEnvironmentVariableW(L"COMPUTERNAME", c.computer);
    ::SetEnvironmentVariableW(L"HOSTNAME", c.host);
    EXPECT_EQ(computer_name(), c.label) << c.label;
  }
  EXPECT_EQ(platform_name(), "windows");
}

TEST(SecretStore, DpapiRoundTripAndDamage) {
  EXPECT_EQ(device_key_path(), std::nullopt);  // DPAPI keeps the key, not a file of ours
  EXPECT_EQ(kProtectedSecretPrefix, kDpapiSecretPrefix);
  auto a = protect_secret("s3cret \xE4\xB8\xAD");
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_TRUE(a->starts_with("protected:dpapi:v1:")) << *a;
  EXPECT_TRUE(is_protected_secret(*a));
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  EXPECT_EQ(unprotect_secret(*a), std::string("s3cret \xE4\xB8\xAD"));
  auto empty = protect_secret("");
  ASSERT_TRUE(empty) << empty.error().full();
  EXPECT_EQ(unprotect_secret(*empty), std::string(""));

  // A byte changed in the ciphertext or the signature at the blob's end fails
  // its check (Wine checks nothing in the header, Windows all of it).
  const std::string blob = *base64_decode(a->substr(kDpapiSecretPrefix.size()));
  for (std::size_t back : {1u, 30u}) {
    std::string changed = blob;
    changed[changed.size() - back] ^= 0x01;
    auto damaged = unprotect_secret(std::string(kDpapiSecretPrefix) + base64_encode(changed));
    ASSERT_FALSE(damaged) << back;
    EXPECT_NE(damaged.error().full().find("(os error"), std::string::npos) << damaged.error().full();
  }
  EXPECT_FALSE(unprotect_secret("protected:dpapi:v1:not base64!"));
  EXPECT_FALSE(unprotect_secret("protected:dpapi:v1:"));
  EXPECT_FALSE(unprotect_secret("plain"));

  // Linux's protected form is known as one, and does not open here.
  const std::string from_linux = "protected:v1:" + base64_encode(std::string(40, 'x'));
  EXPECT_TRUE(is_protected_secret(from_linux));
  auto other = unprotect_secret(from_linux);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().full(), "secret was protected on another system");
}

}  // namespace
}  // namespace tc::platform
