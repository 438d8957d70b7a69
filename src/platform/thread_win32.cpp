#include <windows.h>

#include <exception>
#include <memory>
#include <system_error>

#include "platform/thread.h"

namespace tc::platform {
namespace {

using Body = std::move_only_function<void()>;

DWORD WINAPI run_body(void* start) noexcept {
  // noexcept: an exception that leaves the body ends the program here.
  std::unique_ptr<Body> body(static_cast<Body*>(start));
  (*body)();
  return 0;
}

}  // namespace

void start_detached(Body body) {
  auto owned = std::make_unique<Body>(std::move(body));
  HANDLE thread = ::CreateThread(nullptr, 0, run_body, owned.get(), 0, nullptr);
  if (!thread) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateThread");
  owned.release();
  ::CloseHandle(thread);
}

}  // namespace tc::platform
