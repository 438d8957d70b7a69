#include "journal/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "journal/health.h"

namespace tc::journal::detail {
namespace {

// The six journal files, with room for a task's session file or two; the
// least recently used one beyond that is closed.
constexpr std::size_t kKeptOpen = 8;
// Deferred lines go out once they hold this much.
constexpr std::size_t kDeferredBytes = 64 * 1024;

class OpenFile {
 public:
  explicit OpenFile(std::filesystem::path path) : path_(std::move(path)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (!deferred_.empty()) (void)append_locked({}, false);
    drop();
  }

  const std::filesystem::path& path() const { return path_; }

  Result<void> append(std::string_view text) {
    std::lock_guard lock(mutex_);
    return append_locked(text, true);
  }

  Result<void> defer(std::string_view text) {
    std::lock_guard lock(mutex_);
    deferred_.append(text);
    deferred_.push_back('\n');
    if (deferred_.size() < kDeferredBytes) return {};
    return append_locked({}, false);
  }

  Result<void> flush() {
    std::lock_guard lock(mutex_);
    if (deferred_.empty()) return {};
    return append_locked({}, false);
  }

 private:
  // Every write goes through here, so the journal's health hears of each.
  Result<void> append_locked(std::string_view text, bool line) { return noted_append(path_, write_locked(text, line)); }

  // Writes what was deferred, then `text` and a line feed when `line` is set.
  Result<void> write_locked(std::string_view text, bool line) {
    if (fd_ >= 0) {
      struct stat st {};
      if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
        drop();
      } else if (static_cast<std::uint64_t>(st.st_size) != size_) {
        // Someone else wrote to it: our fact about its last byte is stale.
        note_last_byte(st.st_size);
      }
    }
    if (fd_ < 0) {
      auto opened = open();
      if (!opened) {
        deferred_.clear();
        return opened;
      }
    }
    line_.clear();
    if (!ends_with_line_feed_) line_.push_back('\n');
    line_.append(deferred_);
    deferred_.clear();
    if (line) {
      line_.append(text);
      line_.push_back('\n');
    }
    std::string_view rest(line_);
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        Error e = os_error(errno);
        // How much went out is unknown: look at the file again next time.
        drop();
        return fail(std::move(e));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ends_with_line_feed_ = true;
    size_ += line_.size();
    return {};
  }

  Result<void> open() {
    if (path_.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path_.parent_path(), ec);
      if (ec)
        return fail(os_error(ec.value()).context("failed to create journal dir " + path_text(path_.parent_path())));
    }
    // Read access only to look at the last byte; a file we may not read is still appended to.
    int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EACCES) fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error(errno).context("failed to open journal " + path_text(path_)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      Error e = os_error(errno);
      ::close(fd);
      return fail(std::move(e).context("failed to open journal " + path_text(path_)));
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    note_last_byte(st.st_size);
    return {};
  }

  void note_last_byte(off_t size) {
    size_ = static_cast<std::uint64_t>(size);
    ends_with_line_feed_ = true;
    char last = '\n';
    if (size > 0 && ::pread(fd_, &last, 1, size - 1) == 1 && last != '\n') ends_with_line_feed_ = false;
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::filesystem::path path_;
  std::mutex mutex_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool ends_with_line_feed_ = true;
  std::uint64_t size_ = 0;  // the file's size after our last write, as far as we know
  std::string line_;
  std::string deferred_;  // whole lines still to be written
};

class OpenFiles {
 public:
  std::shared_ptr<OpenFile> get(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (files_[i]->path().native() == path.native()) {
        std::shared_ptr<OpenFile> file = files_[i];
        files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(i));
        files_.push_back(file);
        return file;
      }
    // An evicted file stays open until the append that may still hold it is done.
    if (files_.size() == kKeptOpen) files_.erase(files_.begin());
    files_.push_back(std::make_shared<OpenFile>(path));
    return files_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<OpenFile>> files_;  // most recently used last
};

OpenFiles& open_files() {
  // Never destroyed: task threads may still append while the process exits.
  static OpenFiles* files = new OpenFiles;
  return *files;
}

}  // namespace

Result<void> append_whole_line(const std::filesystem::path& path, std::string_view text) {
  return open_files().get(path)->append(text);
}

Result<void> defer_whole_line(const std::filesystem::path& path, std::string_view text) {
  return open_files().get(path)->defer(text);
}

Result<void> flush_deferred_lines(const std::filesystem::path& path) { return open_files().get(path)->flush(); }

}  // namespace tc::journal::detail
