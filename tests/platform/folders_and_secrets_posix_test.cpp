#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/secret_store.h"
#include "support/harness.h"
#include "support/scoped_env.h"

namespace tc::platform {
namespace {

namespace fs = std::filesystem;

TEST(KnownFolders, XdgFoldersWhenAbsoluteElseUnderTheProfile) {
  test::ScopedEnv env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/home/u/.config"));
  EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));
  env.set("XDG_CONFIG_HOME", "/c");
  env.set("XDG_DATA_HOME", "rel");
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/c"));
  EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));

  // Without HOME the password database names the profile.
  env.unset("HOME");
  struct passwd* pw = ::getpwuid(::geteuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    EXPECT_EQ(user_profile_dir(), fs::path(pw->pw_dir));
  }
}

TEST(Files, AtomicWriteGivesExactModeAndKeepsOldFileOnFailure) {
  test::TempDir dir;
  mode_t old_mask = ::umask(0077 | 0200);  // even a mask that takes the owner's write bit
  fs::path nested = dir / "a" / "b";
  auto made = create_dirs(nested, 0700);
  fs::path file = nested / "f.json";
  auto written = write_file_atomic(file, "one", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().full();
  ASSERT_TRUE(written) << written.error().full();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const fs::path& d : {nested, nested.parent_path()}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  EXPECT_EQ(test::read_file(file), "one");
  ASSERT_TRUE(write_file_atomic(file, "two"));
  EXPECT_EQ(test::read_file(file), "two");

  // Renaming over a non-empty folder fails; nothing is left behind.
  fs::create_directories(nested / "d" / "x");
  auto over_dir = write_file_atomic(nested / "d", "three");
  ASSERT_FALSE(over_dir);
  EXPECT_NE(over_dir.error().full().find("(os error"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 2);

  auto under_file = create_dirs(file / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().full(), "Not a directory (os error 20)");
  auto is_file = create_dirs(file);
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().full(), "File exists (os error 17)");
}

TEST(SecretStore, RoundTripAndDamage) {
  test::TempDir dir;
  test::ScopedEnv env({{"XDG_DATA_HOME", dir.path().string()}});
  EXPECT_FALSE(unprotect_secret("protected:v1:AAAA"));  // no key yet, and none is made
  EXPECT_FALSE(fs::exists(*device_key_path()));

  auto a = protect_secret("s3cret");
  auto b = protect_secret("s3cret");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_protected_secret(*a));
  EXPECT_NE(*a, *b);  // a fresh nonce every time
  EXPECT_EQ(unprotect_secret(*a), std::string("s3cret"));
  EXPECT_EQ(unprotect_secret(*protect_secret("")), std::string(""));

  // A character inside the text: the last one before "=" padding may carry only
  // padding bits, which decoding ignores.
  std::string tampered = *a;
  char& c = tampered[kProtectedSecretPrefix.size() + 20];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unprotect_secret(tampered));
  EXPECT_FALSE(unprotect_secret("protected:v1:not base64!"));
  EXPECT_FALSE(unprotect_secret("plain"));
  // Windows' protected form is known as one, and does not open here.
  EXPECT_TRUE(is_protected_secret("protected:dpapi:v1:AAAA"));
  EXPECT_EQ(unprotect_secret("protected:dpapi:v1:AAAA").error().full(), "secret was protected on another system");

  // A damaged key file is reported, never replaced.
  test::write_file(*device_key_path(), "short");
  auto damaged = protect_secret("x");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().full().find("is damaged"), std::string::npos);
  EXPECT_EQ(test::read_file(*device_key_path()), "short");
}

}  // namespace
}  // namespace tc::platform
