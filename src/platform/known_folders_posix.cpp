/*
 * Works out the user's folders from environment variables, with the password database behind HOME.
 * The configuration and data folders build on the profile when their own variable is no use, and
 * give nullopt when there is no profile either. Nothing here checks that a folder exists.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tc::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // A relative value counts as unset, and so does an empty one, whose first character is the NUL.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit: 16384 bytes double to 32768 and so on; once the buffer
    // has reached 1 MiB, ERANGE ends in nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    // pw_dir points into buf, so the path has to copy it before buf goes.
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace

std::optional<std::filesystem::path> user_profile_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  return passwd_home();
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  if (auto profile = user_profile_dir()) return *profile / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto profile = user_profile_dir()) return *profile / ".local" / "share";
  return std::nullopt;
}

}  // namespace tc::platform
