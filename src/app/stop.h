// How `run` ends on a stop request (a stop signal, platform/stop_signal.h),
// the way its next start would otherwise clean up after it: every command is
// marked stopped and its runtime's tree killed, each task thread closes its
// own command as failed ("connector_stopped") once its runtime is gone,
// what is left is swept by run tag and closed from the journal, and what is
// queued goes out for a short, bounded time before the process exits with
// the request's status.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "config/shared_config.h"
#include "platform/stop_signal.h"
#include "server/link.h"
#include "server/websocket.h"
#include "task/command_registry.h"
#include "task/connector_state.h"

namespace tc::app {

class RunStop {
 public:
  // The live connection, for the stop to send through; none between connections.
  void connected(server::ConnectorLink link, std::shared_ptr<task::ConnectorState> state,
                 std::shared_ptr<platform::WakeEvent> waker);
  void disconnected();
  bool requested() const;
  // The stop's records are queued: the connection loop sends what is queued
  // without waiting for the server in between.
  bool draining() const;

  // On the connection loop after each drain of the queue: once the stop's
  // records are queued and a drain found nothing left to send, it tells the
  // stop and never returns (the stop ends the process).
  void after_drain(std::size_t sent);
  // Between connections: never returns once a stop was requested.
  void park_if_requested();

  // The whole stop, on the stop request's thread; ends the process.
  [[noreturn]] void stop(platform::StopRequest request, const config::SharedConfig& config,
                         const std::shared_ptr<task::CommandRegistry>& registry);
};

// The process's one.
RunStop& run_stop();

// Every run is stopped as a stop request stops it: its runtime's tree is
// killed, and the waits before a runtime starts (a download, the session
// lock, a runtime's probe runs) give up.
void stop_the_runs(task::CommandRegistry& registry);

// How a --once run ends once its connection is over and its task threads had
// their time: as a stop ends the process, without destructors, since a thread
// that did not end may still use what they would tear down. With `runs_left`,
// what those runs left is first swept and closed in the journal as a stop's.
[[noreturn]] void end_once_run(const config::SharedConfig& config, const std::shared_ptr<task::CommandRegistry>& registry,
                               bool runs_left, int status);

}  // namespace tc::app
