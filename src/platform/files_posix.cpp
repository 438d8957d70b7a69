/*
 * Carries out the file and folder calls on POSIX descriptors, handing errno back as an error where
 * the caller is told of a failure. A File owns one descriptor from its open to its close, and a
 * FolderReader owns a directory stream in the same way. The atomic save works on raw descriptors
 * instead and depends on an flock held from just after creation until the rename. The clean-up of
 * leftovers tries that same lock before it deletes, so the two must keep using the same kind of
 * lock.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/error_code.h"
#include "platform/files_internal.h"

namespace tc::platform {
namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::File;
  if (S_ISDIR(mode)) return FileKind::Folder;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

// Shared by the path and the descriptor lookups, so both report a file alike. Mode 0444 has none
// of the 0222 write bits and is read-only; 0464 has the group's bit and is not, whoever asks.
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  info.read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return info;
}

// ENOTDIR counts as missing too: for "a.txt/b", where a.txt is a plain file, nothing can exist at
// that path.
bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

// O_CLOEXEC keeps the descriptor out of programs this process starts, which would otherwise hold
// the file, and a lock on it, open. `mode` matters only with O_CREAT.
int open_fd(const char* path, int flags, mode_t mode = 0) { return ::open(path, flags | O_CLOEXEC, mode); }

// One write may take only part of the data, so the view shrinks by what was taken: of 10 bytes
// with 4 written, the next call offers the other 6. A failure can leave the first part in the
// file.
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

// A temporary file whose writer was killed before the rename stays behind,
// holding a whole copy of the file. A live writer holds a lock on its own,
// so one that can be locked here has nobody left.
void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view prefix) {
  // A bare file name has an empty parent path, which opendir would refuse; "." stands for it.
  // Clean-up is best effort: a failure here does not stop the save.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  int dir_fd = ::dirfd(d);
  while (dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (!detail::is_temporary_of(name, prefix)) continue;
    // The name may belong to something other than a regular file. O_NOFOLLOW refuses a link and
    // O_NONBLOCK keeps a FIFO without a writer from hanging the save; fstat then checks what was
    // really opened.
    int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // The order matters: the lock is tried last, without waiting, and the name is removed while it
    // is still held. Closing the descriptor afterwards releases it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

// Works upwards until a folder exists, then creates downwards. For "a/b/c" with only "a" there,
// the calls for "a/b/c" and "a/b" find nothing, "a" ends the recursion, and "b" and then "c" are
// made. Folders that already existed keep their mode.
Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(EEXIST));
  }
  if (errno != ENOENT) return fail(os_error(errno));
  std::filesystem::path parent = dir.parent_path();
  // A root is its own parent, so the comparison ends the recursion there; an empty parent means
  // the working folder.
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
  // Saving "conf/state.json" makes "conf/.state.json.tmp-" and 12 hex digits. The temporary must
  // be in the target's folder, since rename cannot cross file systems.
  const std::string prefix = "." + path.filename().native() + ".tmp-";
  remove_stale_temporaries(dir, prefix);
  // Another writer's clean-up may take our file between its creation and
  // our lock; then the rename finds nothing, and one more try is enough.
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path tmp = dir / (prefix + detail::temporary_suffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fail(os_error(errno));
    // `err` is taken by value, so the close and unlink inside cannot overwrite the errno the
    // caller passed.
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
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on a file with missing contents.
    if (::fsync(fd) != 0) return give_up(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      // Only the first ENOENT is retried, with a fresh suffix and all the data written again. The
      // temporary's name is already gone, so closing the descriptor is enough.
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

// ---- File ----

void File::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool File::is_open() const { return handle_ >= 0; }

namespace {
// O_NOFOLLOW covers only the last component; links in the folders before it are still followed.
// O_NOCTTY keeps an opened terminal from becoming the process's controlling one.
int read_flags(ReadOptions options) {
  int flags = O_RDONLY;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  if (!options.may_block) flags |= O_NONBLOCK | O_NOCTTY;
  return flags;
}
}  // namespace

Result<File> File::open_read(const std::filesystem::path& path, ReadOptions options) {
  int fd = open_fd(path.c_str(), read_flags(options));
  if (fd < 0) return fail(os_error(errno));
  return File(fd);
}

Result<std::optional<File>> File::open_read_if_exists(const std::filesystem::path& path, ReadOptions options) {
  int fd = open_fd(path.c_str(), read_flags(options));
  if (fd < 0) {
    if (is_missing(errno)) return std::optional<File>();
    return fail(os_error(errno));
  }
  return std::optional<File>(File(fd));
}

Result<File> File::open_append(const std::filesystem::path& path) {
  // Read access only to look at what is there; a file we may not read is still appended to.
  int fd = open_fd(path.c_str(), O_RDWR | O_APPEND | O_CREAT, 0600);
  // O_CREAT is repeated because the file may have vanished between the two opens. Other errors are
  // not retried, as asking for less access would not cure them.
  if (fd < 0 && errno == EACCES) fd = open_fd(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return fail(os_error(errno));
  return File(fd);
}

Result<std::optional<File>> File::create_new(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes the check and the creation one step, so of two callers racing for a name just one
  // gets the file. A link already at the name counts as taken.
  int fd = open_fd(path.c_str(), O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<File>();
    return fail(os_error(errno));
  }
  return std::optional<File>(File(fd));
}

// A short count does not mean the end, so the loop goes on until `size` is reached or a read gives
// 0. After an error the position may already have moved past bytes whose count is not returned.
Result<std::size_t> File::read(char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(static_cast<int>(handle_), out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::size_t> File::read_at(char* out, std::size_t size, std::uint64_t offset) const {
  std::size_t got = 0;
  while (got < size) {
    // pread takes its own offset, which has to advance with `got`: after 100 bytes from offset 500
    // the next call starts at 600.
    ssize_t n = ::pread(static_cast<int>(handle_), out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Starts at the current position. With a limit of 100000 and full reads, the first takes 65536
// bytes and the second at most 34464. Reaching the limit is no error, so a longer file is cut
// without notice.
Result<std::string> File::read_all(std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> File::write(std::string_view data) { return write_all(static_cast<int>(handle_), data); }

Result<void> File::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return fail(os_error(errno));
  return {};
}

Result<FileInfo> File::info() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(os_error(errno));
  return info_of(st);
}

namespace {

// The path /proc/self/fd shows for an open descriptor.
Result<std::filesystem::path> final_path_of(int fd) {
  char link[PATH_MAX + 1];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), link, sizeof link);
  if (n < 0) return fail(os_error(errno));
  // readlink cuts a long path silently and adds no terminator. The buffer has one byte more than
  // PATH_MAX, so a completely filled one is treated as cut and refused.
  if (static_cast<std::size_t>(n) >= sizeof link) return fail(os_error(ENAMETOOLONG));
  return std::filesystem::path(std::string(link, static_cast<std::size_t>(n)));
}

}  // namespace

Result<std::filesystem::path> File::final_path() const { return final_path_of(static_cast<int>(handle_)); }

// An flock belongs to the open file, not the process: a second open of the same file, even here,
// competes for it. A signal during the wait only starts the wait again.
Result<bool> File::lock(bool wait) {
  for (;;) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(os_error(errno));
  }
}

void File::unlock() { ::flock(static_cast<int>(handle_), LOCK_UN); }

// The descriptor follows the file and not its name, so it needs no reopening and a lock on it
// survives the rename.
Result<void> File::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
  return {};
}

// ---- paths ----

Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (is_missing(errno)) return std::optional<FileInfo>();
    return fail(os_error(errno));
  }
  return std::optional<FileInfo>(info_of(st));
}

Result<bool> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return fail(os_error(errno));
  }
  return true;
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<std::filesystem::path> temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // Looking at the first character passes over an empty value as well as a relative one.
  return std::filesystem::path(tmp && *tmp == '/' ? tmp : "/tmp");
}

Result<std::filesystem::path> make_temp_folder(std::string_view prefix) {
  TC_ASSIGN(const std::filesystem::path base, temp_folder());
  // mkdtemp replaces the six X's in this very string, so the pattern is also the result: prefix
  // "job-" could give "/tmp/job-a1B2c3". The folder is created with mode 0700.
  std::string pattern = base.native() + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return fail(os_error(errno));
  return std::filesystem::path(std::move(pattern));
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code form reports a missing path as a result instead of throwing.
  std::filesystem::path out = std::filesystem::canonical(path, ec);
  if (ec) return fail(os_error(ec));
  return out;
}

bool names_a_stream(std::string_view) { return false; }

// ---- FolderReader ----

struct FolderReader::State {
  // Owns the folder's descriptor too, once fdopendir has accepted it.
  DIR* dir;
};

Result<FolderReader> FolderReader::open(const std::string& path, ListOptions options) {
  // Opened by hand because opendir has no way to refuse a link. O_DIRECTORY makes a non-folder
  // fail here, before a stream exists.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return fail(os_error(errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first, since close may change errno. A failed fdopendir leaves the descriptor with
    // this function, which must close it.
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  return FolderReader(new State{dir});
}

Result<FolderReader> FolderReader::open(const std::filesystem::path& path, ListOptions options) {
  return open(path.native(), options);
}

Result<std::filesystem::path> FolderReader::final_path() const { return final_path_of(::dirfd(state_->dir)); }

FolderReader::~FolderReader() {
  if (!state_) return;
  ::closedir(state_->dir);
  delete state_;
}

bool FolderReader::next(FolderEntry& entry) {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end;
    // clearing it before each call tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(state_->dir);
    if (!e) {
      if (errno != 0) error_ = os_error(errno);
      return false;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Points into the stream's own entry, which a later readdir may overwrite; a caller keeping
    // the name must copy it.
    entry.name = name;
    switch (e->d_type) {
      case DT_DIR: entry.kind = FileKind::Folder; break;
      case DT_LNK: entry.kind = FileKind::Link; break;
      case DT_UNKNOWN: entry.kind = FileKind::Other; break;
      default: entry.kind = FileKind::File; break;  // FIFOs, sockets and devices list as files
    }
    return true;
  }
}

}  // namespace tc::platform
