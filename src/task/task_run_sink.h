// The run sink of a task: events go through the journal and the writer
// queue, cancellation and the runtime's pid live in the command registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "journal/outbox.h"

#include "runtime/adapters/run_sink.h"
#include "server/link.h"
#include "task/command_registry.h"
#include "task/connector_state.h"

namespace tc::task {

class TaskRunSink final : public adapters::RunSink {
 public:
  TaskRunSink(server::ConnectorLink link, std::shared_ptr<ConnectorState> state, std::int64_t task_id,
              std::string command_id)
      : link_(std::move(link)), state_(std::move(state)), task_id_(task_id), command_id_(std::move(command_id)) {}

  [[nodiscard]] Result<void> emit(const char* event_type, Json payload, const std::optional<std::string>& status) override;
  void hold() override;
  [[nodiscard]] Result<void> flush() override;
  bool cancelled() const override;
  void track_process(std::uint32_t pid, const std::string& tag) override;
  void untrack_process() override;

 private:
  server::ConnectorLink link_;
  std::shared_ptr<ConnectorState> state_;
  std::int64_t task_id_;
  std::string command_id_;
  std::string tag_;
  // The runtime's process in the registry, from track_process to untrack_process.
  std::optional<RuntimeProcessGuard> process_;

  // What hold() keeps: the events, and where each one's traces go in the
  // standard error text kept meanwhile.
  Result<void> send_held();
  std::optional<std::thread::id> holder_;
  std::unique_ptr<StderrHold> stderr_;
  std::vector<journal::OutboxPost> held_;
  std::vector<std::size_t> marks_;
  std::size_t held_bytes_ = 0;
};

std::shared_ptr<adapters::RunSink> make_task_run_sink(server::ConnectorLink link, std::shared_ptr<ConnectorState> state,
                                            std::int64_t task_id, std::string command_id);

}  // namespace tc::task
