// The console events as stop requests. Only Ctrl-C can be sent to a process
// under Wine (tests/app/stop_win32_test.cpp); Ctrl-Break, a closed console
// and the session's end are read here as text.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/stop_signal_win32.h"

namespace tc::platform {
namespace {

TEST(ConsoleStopEvents, EachEventIsARequestAndEveryOneExitsAsCtrlC) {
  const struct {
    DWORD event;
    StopRequest request;
    const char* name;
  } cases[] = {
      {CTRL_C_EVENT, StopRequest::Interrupt, "Ctrl-C"},
      {CTRL_BREAK_EVENT, StopRequest::Interrupt, "Ctrl-C"},
      {CTRL_CLOSE_EVENT, StopRequest::Hangup, "the console's closing"},
      {CTRL_LOGOFF_EVENT, StopRequest::Terminate, "the session's end"},
      {CTRL_SHUTDOWN_EVENT, StopRequest::Terminate, "the session's end"},
  };
  for (const auto& c : cases) {
    const StopRequest request = stop_request_of_console_event(c.event);
    EXPECT_EQ(request, c.request) << c.event;
    EXPECT_EQ(stop_request_name(request), c.name) << c.event;
    // STATUS_CONTROL_C_EXIT, what Windows' shells show for a program ended by Ctrl-C.
    EXPECT_EQ(static_cast<DWORD>(stop_exit_status(request)), 0xC000013Au) << c.event;
  }
}

}  // namespace
}  // namespace tc::platform
