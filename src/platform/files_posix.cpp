#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/crypto.h"

namespace tc::platform {
namespace {

[[nodiscard]] Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string random_suffix() {
  unsigned char bytes[6];
  random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

constexpr std::size_t kSuffixLength = 12;

// The name of a temporary file of `target`: ".NAME.tmp-" and 12 hex digits.
bool is_temporary_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixLength) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A temporary file whose writer was killed before the rename stays behind,
// holding a whole copy of the file. A live writer holds a lock on its own,
// so one that can be locked here has nobody left.
void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  int dir_fd = ::dirfd(d);
  while (dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (!is_temporary_of(name, prefix)) continue;
    int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(EEXIST));
  }
  if (errno != ENOENT) return fail(os_error(errno));
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) TC_TRY(create_dirs(parent, mode));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error(err));
  }
  // The umask may have taken bits away; the mode is meant exactly.
  if (::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0) return fail(os_error(errno));
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  const std::string prefix = "." + path.filename().native() + ".tmp-";
  remove_stale_temporaries(dir, prefix);
  // Another writer's clean-up may take our file between its creation and
  // our lock; then the rename finds nothing, and one more try is enough.
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path tmp = dir / (prefix + random_suffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail(os_error(errno));
    auto give_up = [&](int err) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(os_error(err));
    };
    // Held until the rename, so that no clean-up takes the file meanwhile.
    if (::flock(fd, LOCK_EX) != 0) return give_up(errno);
    // The umask may have taken bits away; the mode is meant exactly.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return give_up(errno);
    if (auto written = write_all(fd, data); !written) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return written;
    }
    if (::fsync(fd) != 0) return give_up(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      if (err == ENOENT && attempt == 0) {
        ::close(fd);
        continue;
      }
      return give_up(err);
    }
    // Written and flushed above; a late error from close changes nothing on disk.
    ::close(fd);
    break;
  }
  // Make the rename itself durable; a folder that cannot be synced is no failure.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tc::platform
