// Where a run reports to. The adapters own this interface and task execution
// implements it, so the adapters never reach into the task's own records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace tc::adapters {

class RunSink {
 public:
  virtual ~RunSink() = default;
  // One event of the run's task, stamped with the run's command id (see
  // stamp_command_id). Fails only when it could not be journaled.
  [[nodiscard]] virtual Result<void> emit(const char* event_type, Json payload, const std::optional<std::string>& status) = 0;
  // From hold() until flush(), events emitted on this thread are kept, and
  // this thread's standard error lines with them, in order; flush() then
  // journals the kept events in one write and queues them. A sink may send
  // a large batch on its own meanwhile. flush() fails only when the journal
  // append fails (those events are then not queued). By default nothing is kept.
  virtual void hold() {}
  [[nodiscard]] virtual Result<void> flush() { return {}; }
  // The run's command was asked to stop.
  virtual bool cancelled() const = 0;
  // Records the runtime's pid for cancellation (kills it at once when the
  // command is already cancelled), and the tag its whole tree carries, so
  // that a later start of the connector can end what a killed one left.
  virtual void track_process(std::uint32_t pid, const std::string& tag) = 0;
  virtual void untrack_process() = 0;
};

}  // namespace tc::adapters
