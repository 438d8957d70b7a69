#include "platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace tc::platform {

WakeEvent::WakeEvent() : handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
  if (ok()) ::close(static_cast<int>(handle_));
}

void WakeEvent::wake() const {
  if (pending_.exchange(true)) return;
  std::uint64_t one = 1;
  // Fails only when the counter is full, which still reads as set.
  (void)!::write(static_cast<int>(handle_), &one, sizeof one);
}

bool WakeEvent::consume() const {
  // Drain first, then clear: a wake-up that lands in between finds the flag
  // set and skips its write, but the waiter's next look finds its work.
  std::uint64_t count = 0;
  bool had = ::read(static_cast<int>(handle_), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  pending_.store(false);
  return had;
}

}  // namespace tc::platform
