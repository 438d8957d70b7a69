// The queue between a platform watcher's reader thread and the one thread
// that takes its items, the same on every system.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/fs_watch.h"

namespace tc::platform {

class FsWatchQueue {
 public:
  void push(std::vector<FsWatchItem> items);
  // No more items will come; waits end once the queue is empty.
  void close();
  FsWatcher::Wait next(std::optional<std::chrono::milliseconds> timeout, FsWatchItem& out);
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<FsWatchItem> items_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace tc::platform
