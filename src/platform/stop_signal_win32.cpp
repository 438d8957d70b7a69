#include "platform/stop_signal_win32.h"

#include <windows.h>

#include <atomic>

#include "common/error.h"
#include "platform/console_win32.h"

namespace tc::platform {
namespace {

// What Windows programs end with after Ctrl-C, and what its shells show for it.
constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

std::function<void(StopRequest)>* g_on_stop = nullptr;
std::atomic<int> g_requests{0};

}  // namespace

StopRequest stop_request_of_console_event(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return StopRequest::Interrupt;
    case CTRL_CLOSE_EVENT:
      return StopRequest::Hangup;
    default:  // log-off, shut-down
      return StopRequest::Terminate;
  }
}

namespace {

// Runs on a thread the system starts for each event. The process must be
// ended here: after a closed console's handler returns, the system ends it
// anyway (and after about five seconds without waiting for it).
BOOL WINAPI on_console_event(DWORD event) {
  const StopRequest request = stop_request_of_console_event(event);
  if (g_requests.fetch_add(1) > 0 || !g_on_stop) exit_now(stop_exit_status(request));
  try {
    (*g_on_stop)(request);
  } catch (...) {
  }
  exit_now(stop_exit_status(request));
}

}  // namespace

std::string_view stop_request_name(StopRequest request) {
  switch (request) {
    case StopRequest::Interrupt:
      return "Ctrl-C";
    case StopRequest::Hangup:
      return "the console's closing";
    case StopRequest::Terminate:
      break;
  }
  return "the session's end";
}

int stop_exit_status(StopRequest) { return static_cast<int>(kControlCExit); }

void exit_now(int status) {
  restore_console_output();
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) ::Sleep(INFINITE);
}

Result<void> watch_stop_requests(std::function<void(StopRequest)> on_stop) {
  g_on_stop = new std::function<void(StopRequest)>(std::move(on_stop));
  // A process started in a group of its own begins with Ctrl-C ignored; it
  // is taken here however the connector was started, as SIGINT is on Linux.
  (void)::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE))
    return fail(last_os_error().context("SetConsoleCtrlHandler failed").context("failed to watch the console's stop events"));
  return {};
}

}  // namespace tc::platform
