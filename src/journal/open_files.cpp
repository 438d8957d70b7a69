#include "journal/open_files.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error_code.h"
#include "common/text.h"
#include "journal/health.h"
#include "platform/files.h"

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
    if (file_.is_open()) {
      auto now = platform::file_info(path_);
      if (!now || !*now || (*now)->id != id_) {
        drop();
      } else if ((*now)->size != size_) {
        // Someone else wrote to it: our fact about its last byte is stale.
        note_last_byte((*now)->size);
      }
    }
    if (!file_.is_open()) {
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
    if (auto written = file_.write(line_); !written) {
      // How much went out is unknown: look at the file again next time.
      drop();
      return written;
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
        return fail(os_error(ec).context("failed to create journal dir " + path_text(path_.parent_path())));
    }
    auto file = platform::File::open_append(path_);
    if (!file) return fail(std::move(file).error().context("failed to open journal " + path_text(path_)));
    auto info = file->info();
    if (!info) return fail(std::move(info).error().context("failed to open journal " + path_text(path_)));
    file_ = std::move(*file);
    id_ = info->id;
    note_last_byte(info->size);
    return {};
  }

  void note_last_byte(std::uint64_t size) {
    size_ = size;
    ends_with_line_feed_ = true;
    char last = '\n';
    auto got = size > 0 ? file_.read_at(&last, 1, size - 1) : Result<std::size_t>(0);
    if (got && *got == 1 && last != '\n') ends_with_line_feed_ = false;
  }

  void drop() { file_ = platform::File(); }

  const std::filesystem::path path_;
  std::mutex mutex_;
  platform::File file_;
  platform::FileId id_;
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
