// The requests to stop that the system sends a running program: a service
// manager's SIGTERM, Ctrl-C's SIGINT, a closed terminal's SIGHUP (on
// Windows: Ctrl-C, Ctrl-Break, a closed console). They are caught, so that
// `run` can end its runtimes and tell the server before it exits, instead of
// dying at once and leaving both to its next start.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"

namespace tc::platform {

enum class StopRequest { Interrupt, Terminate, Hangup };

// "SIGINT", "SIGTERM", "SIGHUP" (on Windows the console event's name).
std::string_view stop_request_name(StopRequest request);
// The exit status after it, as the system's shells expect: 128 plus the
// signal's number here (130, 143, 129).
int stop_exit_status(StopRequest request);

// From now on the first request runs `on_stop` on a thread of its own, which
// is to end the process (exit_now); a second request ends it at once with
// its own exit status. Call it once, before any other thread starts: here the
// signals are blocked in the calling thread and in those it starts later,
// and taken by one thread that waits for them (the children started through
// spawn_process get an empty mask, so they see the signals as usual).
[[nodiscard]] Result<void> watch_stop_requests(std::function<void(StopRequest)> on_stop);

// Ends the process with `status` now, without destructors or exit handlers
// (other threads may still be using what they would tear down).
[[noreturn]] void exit_now(int status);

}  // namespace tc::platform
