// How the console's events map onto the stop requests (Windows only).
#pragma once

#include "platform/stop_signal.h"

namespace tc::platform {

// Ctrl-C and Ctrl-Break: Interrupt; a closed console: Hangup; a log-off or
// shut-down: Terminate.
StopRequest stop_request_of_console_event(unsigned long event);

}  // namespace tc::platform
