// Windows file watching: one ReadDirectoryChangesW over the whole subtree
// of each root, overlapped, with every completion arriving at one port that
// a reader thread drains. The system watches the folders below a root by
// itself, so nothing is added when a folder appears; folders that `skip_dir`
// names are still watched, and the events below them are dropped here, so
// that the items are those the Linux watcher gives. When the system's
// buffer for a root overflows, the read ends with ERROR_NOTIFY_ENUM_DIR or
// with no data: that is reported as missed changes, as on Linux.
#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/wide_win32.h"
#include "platform/fs_watch.h"
#include "platform/fs_watch_queue.h"

namespace tc::platform {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
// The largest buffer a read over the network may use.
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr const char* kOverflow = "too many file-system events at once; some changes were missed";

FsChange change_of(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
      return FsChange::Created;
    case FILE_ACTION_REMOVED:
      return FsChange::Deleted;
    case FILE_ACTION_RENAMED_OLD_NAME:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return FsChange::Renamed;
    case FILE_ACTION_MODIFIED:
      return FsChange::Modified;
    default:
      return FsChange::Other;
  }
}

struct Root {
  std::string path;
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  bool reading = false;
  alignas(DWORD) char buffer[kBufferBytes];
};

class DirectoryWatcher final : public FsWatcher {
 public:
  DirectoryWatcher(HANDLE port, std::function<bool(std::string_view)> skip) : port_(port), skip_(std::move(skip)) {
    reader_ = std::thread([this] { read_loop(); });
  }

  ~DirectoryWatcher() override {
    ::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    if (reader_.joinable()) reader_.join();
    for (auto& root : roots_) {
      if (root->reading) {
        ::CancelIoEx(root->dir, &root->overlapped);
        DWORD n = 0;
        ::GetOverlappedResult(root->dir, &root->overlapped, &n, TRUE);
      }
      ::CloseHandle(root->dir);
    }
    ::CloseHandle(port_);
  }

  [[nodiscard]] Result<void> watch_recursive(const std::string& root_path) override {
    auto root = std::make_unique<Root>();
    root->path = root_path;
    root->dir = ::CreateFileW(to_wide(root_path).c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (root->dir == INVALID_HANDLE_VALUE) return fail(last_os_error());
    std::lock_guard<std::mutex> g(roots_mutex_);
    if (!::CreateIoCompletionPort(root->dir, port_, reinterpret_cast<ULONG_PTR>(root.get()), 0) ||
        !start_read(*root)) {
      Error e = last_os_error();
      ::CloseHandle(root->dir);
      return fail(std::move(e));
    }
    roots_.push_back(std::move(root));
    return {};
  }

  Wait next(std::optional<std::chrono::milliseconds> timeout, FsWatchItem& out) override {
    return queue_.next(timeout, out);
  }

  void wake() override { queue_.wake(); }

 private:
  static bool start_read(Root& root) {
    root.overlapped = OVERLAPPED{};
    root.reading = ::ReadDirectoryChangesW(root.dir, root.buffer, kBufferBytes, TRUE, kFilter, nullptr,
                                           &root.overlapped, nullptr) != 0;
    return root.reading;
  }

  // Drops what lies below a skipped folder; the folder itself is reported.
  bool below_skipped(std::wstring_view relative) const {
    std::size_t start = 0;
    for (std::size_t sep; (sep = relative.find(L'\\', start)) != std::wstring_view::npos; start = sep + 1)
      if (skip_(from_wide(relative.substr(start, sep - start)))) return true;
    return false;
  }

  std::string full_path(const Root& root, std::wstring_view relative) const {
    std::string out = root.path;
    if (out.empty() || (out.back() != '\\' && out.back() != '/')) out.push_back('\\');
    out += from_wide(relative);
    return out;
  }

  void parse(const Root& root, DWORD bytes, std::vector<FsWatchItem>& items) const {
    const char* p = root.buffer;
    const char* end = root.buffer + bytes;
    while (p + sizeof(FILE_NOTIFY_INFORMATION) <= end) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
      std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      if (!name.empty() && !below_skipped(name))
        items.push_back({FsEvent{change_of(info->Action), {full_path(root, name)}}, {}});
      if (info->NextEntryOffset == 0) break;
      p += info->NextEntryOffset;
    }
  }

  void read_loop() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      BOOL ok = ::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE);
      if (!overlapped) break;  // the stop, or the port went away
      DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      std::lock_guard<std::mutex> g(roots_mutex_);
      Root& root = *reinterpret_cast<Root*>(key);
      root.reading = false;
      if (err == ERROR_OPERATION_ABORTED) continue;
      std::vector<FsWatchItem> items;
      if (err == ERROR_NOTIFY_ENUM_DIR || (err == ERROR_SUCCESS && bytes == 0)) {
        items.push_back({std::nullopt, kOverflow});
      } else if (err != ERROR_SUCCESS) {
        items.push_back({std::nullopt, "cannot watch " + root.path + ": " + system_os_error(err).plain()});
        queue_.push(std::move(items));
        continue;
      } else {
        parse(root, bytes, items);
      }
      if (!start_read(root))
        items.push_back({std::nullopt, "cannot watch " + root.path + ": " +
                                           last_os_error().plain()});
      queue_.push(std::move(items));
    }
    queue_.close();
  }

  HANDLE port_;
  std::function<bool(std::string_view)> skip_;
  std::mutex roots_mutex_;
  std::vector<std::unique_ptr<Root>> roots_;
  FsWatchQueue queue_;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(std::function<bool(std::string_view)> skip_dir) {
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!port) return fail(last_os_error());
  try {
    return std::unique_ptr<FsWatcher>(new DirectoryWatcher(port, std::move(skip_dir)));
  } catch (const std::exception& e) {
    ::CloseHandle(port);
    return fail(std::string("cannot start the file-system watcher thread: ") + e.what());
  }
}

}  // namespace tc::platform
