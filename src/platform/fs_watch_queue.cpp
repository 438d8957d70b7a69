/*
 * Passes items in arrival order from pushing threads to a waiting one, with all state under one
 * mutex. Waiting items come before a wake or a close, so a closed queue is still drained before
 * next() tells of the end.
 */
#include "platform/fs_watch_queue.h"

#include <utility>

namespace tc::platform {

void FsWatchQueue::push(std::vector<FsWatchItem> items) {
  if (items.empty()) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& i : items) items_.push_back(std::move(i));
  }
  cv_.notify_one();
}

void FsWatchQueue::close() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

FsWatcher::Wait FsWatchQueue::next(std::optional<std::chrono::milliseconds> timeout, FsWatchItem& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [&] { return !items_.empty() || closed_ || woken_; };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return FsWatcher::Wait::Timeout;
  } else {
    cv_.wait(lock, ready);
  }
  // Clears the flag on every pass, so a wake that meets a waiting item is spent with it and causes
  // no later Timeout.
  if (std::exchange(woken_, false) && items_.empty() && !closed_) return FsWatcher::Wait::Timeout;
  if (items_.empty()) return FsWatcher::Wait::Closed;
  out = std::move(items_.front());
  items_.pop_front();
  return FsWatcher::Wait::Item;
}

void FsWatchQueue::wake() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

}  // namespace tc::platform
