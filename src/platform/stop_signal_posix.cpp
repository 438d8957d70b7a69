/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls of one handler. watch_stop_requests blocks them and
 * starts a waiting thread, which takes them one by one with sigwait and hands the first to a
 * second thread. Both threads end the process through exit_now with the status of the request they
 * took.
 */
#include "platform/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

namespace tc::platform {
namespace {

StopRequest request_of(int signo) {
  switch (signo) {
    case SIGINT:
      return StopRequest::Interrupt;
    case SIGHUP:
      return StopRequest::Hangup;
    default:
      return StopRequest::Terminate;
  }
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::string_view stop_request_name(StopRequest request) {
  switch (request) {
    case StopRequest::Interrupt:
      return "SIGINT";
    case StopRequest::Hangup:
      return "SIGHUP";
    case StopRequest::Terminate:
      break;
  }
  return "SIGTERM";
}

int stop_exit_status(StopRequest request) {
  switch (request) {
    case StopRequest::Interrupt:
      return 128 + SIGINT;
    case StopRequest::Hangup:
      return 128 + SIGHUP;
    case StopRequest::Terminate:
      break;
  }
  return 128 + SIGTERM;
}

// _exit skips atexit handlers and leaves stdio buffers unflushed.
void exit_now(int status) { ::_exit(status); }

Result<void> watch_stop_requests(std::function<void(StopRequest)> on_stop) {
  const sigset_t set = stop_signals();
  // Blocking comes before the thread starts, so that the thread inherits the mask; sigwait needs
  // its signals blocked, or their default action could end the process.
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0)
    return fail(os_error(e).context("failed to block the stop signals"));
  try {
    std::thread([set, on_stop = std::move(on_stop)] {
      bool first = true;
      for (;;) {
        int signo = 0;
        if (::sigwait(&set, &signo) != 0) continue;
        const StopRequest request = request_of(signo);
        if (!first) exit_now(stop_exit_status(request));
        first = false;
        try {
          // on_stop gets its own thread so that this loop is back in sigwait while it runs: a
          // Ctrl-C during a slow stop after SIGTERM ends the process at once with 130.
          std::thread([on_stop, request] {
            try {
              on_stop(request);
            } catch (...) {
            }
            // Reached when on_stop returns or throws instead of ending the process itself.
            exit_now(stop_exit_status(request));
          }).detach();
        } catch (const std::system_error&) {
          exit_now(stop_exit_status(request));
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return fail(Error(e.what()).context("failed to start the stop signal thread"));
  }
  return {};
}

}  // namespace tc::platform
