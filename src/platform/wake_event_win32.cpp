#include "platform/wake_event.h"

#include <windows.h>

namespace tc::platform {
namespace {

HANDLE as_event(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

WakeEvent::WakeEvent() {
  // Manual reset: it stays set until the waiter consumes it.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event) handle_ = reinterpret_cast<std::intptr_t>(event);
}

WakeEvent::~WakeEvent() {
  if (ok()) CloseHandle(as_event(handle_));
}

void WakeEvent::wake() const {
  if (pending_.exchange(true)) return;
  SetEvent(as_event(handle_));
}

bool WakeEvent::consume() const {
  // Reset first, then clear: as on Linux, a wake-up that lands in between
  // skips its SetEvent, and the waiter's next look finds its work.
  bool had = WaitForSingleObject(as_event(handle_), 0) == WAIT_OBJECT_0;
  ResetEvent(as_event(handle_));
  pending_.store(false);
  return had;
}

}  // namespace tc::platform
