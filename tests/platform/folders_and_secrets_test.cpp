/*
 * Exercises data folder lookup, atomic saves with folder creation, and secrets sealed under a key
 * file, all through POSIX calls. The environment and the umask belong to the whole process, so a
 * test that changes them puts them back for the tests after it. The key file is found through
 * XDG_DATA_HOME, which therefore has to point into the temporary folder before the first secret
 * call.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/secret_store.h"
#include "support/harness.h"

namespace tc::platform {
namespace {

namespace fs = std::filesystem;

// Puts the named variables back when the scope ends, also when a failed ASSERT returns early.
// Construct it before the first change, or it saves the changed value.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& n : names) {
      // The value is copied because a later setenv may invalidate the pointer; null is kept apart
      // from an empty string, so an unset variable ends up unset again.
      const char* v = std::getenv(n.c_str());
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(KnownFolders, XdgFoldersWhenAbsoluteElseUnderTheProfile) {
  EnvGuard guard({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"});
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_DATA_HOME", "", 1);
  // An unset and an empty variable both fall back to the folder under HOME.
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/home/u/.config"));
  EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));
  ::setenv("XDG_CONFIG_HOME", "/c", 1);
  ::setenv("XDG_DATA_HOME", "rel", 1);
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/c"));
  // "rel" is not absolute, so it is passed over just as the empty value was.
  EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));

  // Without HOME the password database names the profile.
  ::unsetenv("HOME");
  struct passwd* pw = ::getpwuid(::geteuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
    EXPECT_EQ(user_profile_dir(), fs::path(pw->pw_dir));
  }
}

TEST(Files, AtomicWriteGivesExactModeAndKeepsOldFileOnFailure) {
  test::TempDir dir;
  // Under mask 0277 a plain create with 0600 would give 0400, and a folder asked for with 0700
  // would get 0500, so the exact modes must be set apart from creation. Both results are checked
  // only after the mask is restored, since a failing ASSERT would leave it in force.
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
  // Both levels were missing, so both must carry the mode, not just the innermost.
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
  // The two entries are f.json and d; a leftover temporary would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 2);

  auto under_file = create_dirs(file / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().full(), "Not a directory (os error 20)");
  auto is_file = create_dirs(file);
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().full(), "File exists (os error 17)");
}

TEST(Files, AtomicWriteRemovesTemporariesAKilledWriterLeft) {
  test::TempDir dir;
  fs::path file = dir / "config.json";
  // Only a dot, the target's own name, ".tmp-" and twelve lowercase hex digits match; the rows
  // marked false each break one part of that.
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".config.json.tmp-0123456789ab", true},
      {".config.json.tmp-ffffffffffff", true},
      {".config.json.tmp-0123456789AB", false},  // not a name this writer makes
      {".config.json.tmp-0123456789a", false},
      {".config.json.tmp-0123456789abc", false},
      {".other.json.tmp-0123456789ab", false},
      {"config.json.tmp-0123456789ab", false},
  };
  for (const auto& c : cases) test::write_file(dir / c.name, "{\"token\":\"secret\"}");
  // One that a live writer holds stays.
  fs::path held = dir / ".config.json.tmp-aaaaaaaaaaaa";
  test::write_file(held, "in flight");
  int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  // flock belongs to the open file description, so this lock conflicts with one taken through
  // another open even in the same process, which lets the test play the live writer.
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(file, "new"));
  EXPECT_EQ(test::read_file(file), "new");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(held));
  ::close(held_fd);
  ASSERT_TRUE(write_file_atomic(file, "newer"));
  EXPECT_FALSE(fs::exists(held));
  // Five names that did not match, plus config.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
}

TEST(SecretStore, RoundTripAndDamage) {
  EnvGuard guard({"XDG_DATA_HOME"});
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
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
  // Swapping to whichever of the two letters differs guarantees a change. Character 20 holds the
  // top six bits of decoded byte 15, so real data is altered.
  c = c == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unprotect_secret(tampered));
  EXPECT_FALSE(unprotect_secret("protected:v1:not base64!"));
  EXPECT_FALSE(unprotect_secret("plain"));

  // A damaged key file is reported, never replaced.
  test::write_file(*device_key_path(), "short");
  // A new key written here would make secrets sealed under the old one unreadable for good.
  auto damaged = protect_secret("x");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().full().find("is damaged"), std::string::npos);
  EXPECT_EQ(test::read_file(*device_key_path()), "short");
}

}  // namespace
}  // namespace tc::platform
