/*
 * Turns inotify events into queue items for a tree of folders, with one watch per folder. A reader
 * thread polls the inotify descriptor, translates each batch and pushes it, while next() takes
 * items off the queue on the consumer's side. Both watch_recursive and the reader add watches, so
 * they share the map from watch descriptor to path under a mutex, and the limit flag is atomic. An
 * eventfd tells the reader to stop.
 */
#include "platform/fs_watch.h"
#include "platform/fs_watch_queue.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tc::platform {
namespace {

// With IN_ONLYDIR and IN_DONT_FOLLOW, a folder swapped for a file or link before its watch is
// added fails with ENOTDIR instead of being watched.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                           IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int ifd, int stop_fd, std::function<bool(std::string_view)> skip)
      : ifd_(ifd), stop_fd_(stop_fd), skip_(std::move(skip)) {
    // Started in the body, once every member is built, because read_loop uses the queue, map and
    // descriptors at once.
    reader_ = std::thread([this] { read_loop(); });
  }

  ~InotifyWatcher() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    // The join must come before the closes, or the reader could still poll or read closed
    // descriptors.
    if (reader_.joinable()) reader_.join();
    ::close(ifd_);
    ::close(stop_fd_);
  }

  [[nodiscard]] Result<void> watch_recursive(const std::string& root) override {
    std::vector<FsWatchItem> items;
    int wd = ::inotify_add_watch(ifd_, root.c_str(), kMask);
    if (wd < 0) return fail(os_error(errno));
    {
      std::lock_guard<std::mutex> g(map_mutex_);
      dirs_[wd] = root;
    }
    // The null list means that entries already present at the first scan are not reported as
    // created.
    add_below(root, nullptr, items);
    push(std::move(items));
    return {};
  }

  Wait next(std::optional<std::chrono::milliseconds> timeout, FsWatchItem& out) override {
    return queue_.next(timeout, out);
  }

  void wake() override { queue_.wake(); }

 private:
  void push(std::vector<FsWatchItem> items) { queue_.push(std::move(items)); }

  // Adds watches for every folder below `dir`. With `created`, the entries
  // found are reported as created: they appeared before their folder had a watch.
  void add_below(const std::string& dir, std::vector<std::string>* created, std::vector<FsWatchItem>& items) {
    // An explicit stack replaces recursion, so one directory stream is open at a time however deep
    // the tree is.
    std::vector<std::string> pending{dir};
    while (!pending.empty()) {
      std::string current = std::move(pending.back());
      pending.pop_back();
      DIR* d = ::opendir(current.c_str());
      if (!d) {
        if (errno != ENOENT && errno != ENOTDIR)
          items.push_back({std::nullopt, "cannot list " + current + ": " + os_error(errno).plain()});
        continue;
      }
      while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        std::string full = join(current, name);
        unsigned char type = e->d_type;
        // Some file systems leave d_type unset. lstat keeps links as links, and DT_REG here stands
        // for anything that is neither folder nor link.
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::lstat(full.c_str(), &st) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        // Recorded before the skip test, so a skipped folder is itself reported while its contents
        // are not.
        if (created) created->push_back(full);
        if (type != DT_DIR || skip_(name)) continue;
        if (limit_reached_) continue;
        int wd = ::inotify_add_watch(ifd_, full.c_str(), kMask);
        if (wd < 0) {
          int err = errno;
          if (err == ENOSPC) {
            limit_reached_ = true;
            items.push_back({std::nullopt, "the inotify watch limit (fs.inotify.max_user_watches) is reached; " +
                                               full + " and the folders after it are not watched"});
          } else if (err != ENOENT && err != ENOTDIR) {
            items.push_back({std::nullopt, "cannot watch " + full + ": " + os_error(err).plain()});
          }
          continue;
        }
        {
          std::lock_guard<std::mutex> g(map_mutex_);
          dirs_[wd] = full;
        }
        // Queued for listing only after its watch exists: an entry made in between shows up in the
        // listing, as an event, or both, but is not lost between the two.
        pending.push_back(std::move(full));
      }
      ::closedir(d);
    }
  }

  void forget_below(const std::string& dir) {
    std::lock_guard<std::mutex> g(map_mutex_);
    // The slash keeps siblings apart: forgetting /a/b drops /a/b/c but leaves /a/bc.
    const std::string prefix = dir + "/";
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->second == dir || it->second.starts_with(prefix)) {
        ::inotify_rm_watch(ifd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev, std::vector<FsWatchItem>& items) {
    // An overflow event carries descriptor -1, so it has to be handled before the map lookup.
    if (ev.mask & IN_Q_OVERFLOW) {
      items.push_back({std::nullopt, "too many file-system events at once; some changes were missed"});
      return;
    }
    std::string dir;
    {
      std::lock_guard<std::mutex> g(map_mutex_);
      auto it = dirs_.find(ev.wd);
      // Events may still be queued for a watch that forget_below removed, including the IN_IGNORED
      // that the removal itself causes.
      if (it == dirs_.end()) return;
      if (ev.mask & IN_IGNORED) {
        dirs_.erase(it);
        return;
      }
      // Copied so that the lock ends with this block; forget_below and add_below take the same
      // non-recursive mutex later.
      dir = it->second;
    }
    if (ev.len == 0) return;  // an event on the watched folder itself: its parent reports it
    std::string_view name(ev.name);
    std::string full = join(dir, name);
    // A rename inside the tree gives two Renamed items, one with the old path and one with the
    // new.
    FsChange kind = (ev.mask & IN_CREATE)                       ? FsChange::Created
                    : (ev.mask & IN_DELETE)                     ? FsChange::Deleted
                    : (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) ? FsChange::Renamed
                    : (ev.mask & (IN_MODIFY | IN_ATTRIB))       ? FsChange::Modified
                                                                : FsChange::Other;
    items.push_back({FsEvent{kind, {full}}, {}});
    if (!(ev.mask & IN_ISDIR)) return;
    // A watch follows the folder itself, not its path, so without this a moved folder would go on
    // reporting under its old name. If it lands inside the tree, IN_MOVED_TO adds it again.
    if (ev.mask & IN_MOVED_FROM) forget_below(full);
    if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && !skip_(name)) {
      if (limit_reached_) return;
      int wd = ::inotify_add_watch(ifd_, full.c_str(), kMask);
      if (wd < 0) {
        if (errno == ENOSPC) {
          limit_reached_ = true;
          items.push_back({std::nullopt, "the inotify watch limit (fs.inotify.max_user_watches) is reached; " +
                                             full + " is not watched"});
        }
        return;
      }
      {
        std::lock_guard<std::mutex> g(map_mutex_);
        dirs_[wd] = full;
      }
      std::vector<std::string> created;
      // After mkdir -p a/b, b may exist before a has its watch, so the scan reports it. A folder
      // moved in gives just its own Renamed item, not one for each entry.
      add_below(full, (ev.mask & IN_CREATE) ? &created : nullptr, items);
      for (auto& p : created) items.push_back({FsEvent{FsChange::Created, {std::move(p)}}, {}});
    }
  }

  void read_loop() {
    try {
      // An exception leaving a thread function would end the whole process.
      read_events();
    } catch (...) {
      // Ends the queue: the reader treats it as a watcher that went away.
    }
    queue_.close();
  }

  void read_events() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Stop is checked before reading, so events still pending at shutdown are dropped.
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        continue;
      }
      std::vector<FsWatchItem> items;
      // Drains the descriptor until read fails with EAGAIN. This needs the IN_NONBLOCK set in
      // create; a blocking read would hang here and miss the stop signal.
      for (;;) {
        ssize_t n = ::read(ifd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          handle(*ev, items);
          // Records vary in size: ev->len counts the name with its padding and is 0 without a
          // name. A 16-byte header with len 16 advances p by 32.
          p += sizeof(inotify_event) + ev->len;
        }
      }
      push(std::move(items));
    }
  }

  int ifd_;
  int stop_fd_;
  // Called from the reader thread and from the caller of watch_recursive, possibly at the same
  // time.
  std::function<bool(std::string_view)> skip_;
  std::mutex map_mutex_;
  std::unordered_map<int, std::string> dirs_;
  // Once set it stays set, and no further subfolder watches are tried, so the limit is reported
  // once rather than for every folder.
  std::atomic<bool> limit_reached_{false};
  FsWatchQueue queue_;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(std::function<bool(std::string_view)> skip_dir) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return fail(os_error(errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    // Saved before close, which may overwrite errno.
    Error e = os_error(errno);
    ::close(ifd);
    return fail(std::move(e));
  }
  // If the constructor throws, the destructor does not run, so both descriptors are closed here.
  try {
    return std::unique_ptr<FsWatcher>(new InotifyWatcher(ifd, stop, std::move(skip_dir)));
  } catch (const std::exception& e) {
    ::close(ifd);
    ::close(stop);
    return fail(std::string("cannot start the file-system watcher thread: ") + e.what());
  }
}

}  // namespace tc::platform
