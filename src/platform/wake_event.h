// An event that one thread waits for beside a socket and any other thread
// sets, also while the waiter is not waiting: an eventfd here
// (wake_event_posix.cpp), a manual-reset event on Windows
// (wake_event_win32.cpp). Set, it stays set until the waiter consumes it.
#pragma once

#include <atomic>
#include <cstdint>

namespace tc::platform {

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Whether the system object could be made.
  bool ok() const { return handle_ != -1; }
  // The system object a wait watches: an eventfd, or a Windows event HANDLE.
  std::intptr_t handle() const { return handle_; }
  // Any thread, any time; wake-ups that come together count once. Only the
  // first since the last consume() touches the system object.
  void wake() const;
  // Takes the pending wake-up, if any. The waiter looks for the work a
  // wake-up stands for after this: one that lands while it runs may be
  // folded into the one taken.
  bool consume() const;

 private:
  std::intptr_t handle_ = -1;
  mutable std::atomic<bool> pending_{false};
};

}  // namespace tc::platform
