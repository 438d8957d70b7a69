// Everything goes through descriptors of the folders opened with
// O_NOFOLLOW, so a name swapped for a link meanwhile is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/temp_folders.h"

namespace tc::platform {
namespace {

// Deep enough for anything a run leaves; a deeper tree is left in place.
constexpr int kMaxDepth = 32;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  const int copy = ::dup(dir_fd);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

int open_folder_at(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties the folder open as `dir_fd`; false when something stayed.
bool remove_inside(int dir_fd, int depth) {
  bool all = true;
  for (const std::string& name : names_in(dir_fd)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR || depth >= kMaxDepth) {
      all = false;
      continue;
    }
    Fd sub{open_folder_at(dir_fd, name.c_str())};
    if (sub.fd < 0 || !remove_inside(sub.fd, depth + 1) || ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0)
      all = false;
  }
  return all;
}

bool changed_lately(const struct stat& st) {
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - changed < kStaleFolderGrace;
}

// Whether nobody holds the folder open as `fd`; `lock` keeps our own hold.
bool unheld(int fd, const struct stat& st, Fd& lock) {
  if (changed_lately(st)) return false;
  lock.fd = ::openat(fd, kInUseFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (lock.fd < 0) return errno == ENOENT;
  return ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::size_t remove_stale_folders(std::string_view prefix) {
  auto base = temp_folder();
  if (!base) return 0;
  Fd dir{::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return 0;
  std::size_t removed = 0;
  for (const std::string& name : names_in(dir.fd)) {
    if (!name.starts_with(prefix)) continue;
    Fd folder{open_folder_at(dir.fd, name.c_str())};
    struct stat st {};
    if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || st.st_uid != ::geteuid()) continue;
    Fd lock;
    if (!unheld(folder.fd, st, lock)) continue;
    if (remove_inside(folder.fd, 0) && ::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
}

bool remove_folder_tree(const std::filesystem::path& folder) {
  Fd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) return errno == ENOENT;
  return remove_inside(fd.fd, 0) && ::rmdir(folder.c_str()) == 0;
}

}  // namespace tc::platform
