/*
 * Carries one run's events to the outbox and keeps its process recorded and tracked. Between hold
 * and flush, events emitted by the holding thread are gathered and journaled in batches, while
 * those of other threads go out at once. Stderr lines are held along with them, so each event's
 * trace still lands where it would have appeared.
 */
#include "task/task_run_sink.h"

#include "common/log.h"
#include "runtime/adapters/run_contract.h"
#include "task/runtime_records.h"
#include "task/task_event.h"

namespace tc::task {

namespace {
// A batch goes out once it holds this many events or bytes.
constexpr std::size_t kHeldEvents = 512;
// 524288 bytes; whichever of the two limits is reached first sends the batch.
constexpr std::size_t kHeldBytes = 512 * 1024;
}  // namespace

Result<void> TaskRunSink::emit(const char* event_type, Json payload, const std::optional<std::string>& status) {
  payload = adapters::stamp_command_id(std::move(payload), command_id_);
  if (!holder_ || *holder_ != std::this_thread::get_id())
    return emit_task_event(link_, *state_, task_id_, event_type, std::move(payload), status);
  TC_ASSIGN(journal::OutboxPost post, prepare_task_event(*state_, task_id_, event_type, std::move(payload), status));
  held_bytes_ += post.message.size();
  held_.push_back(std::move(post));
  // Remembers how much stderr text came before this event; held_ and marks_ stay the same length.
  marks_.push_back(stderr_->text().size());
  if (held_.size() >= kHeldEvents || held_bytes_ >= kHeldBytes) return send_held();
  return {};
}

void TaskRunSink::hold() {
  if (holder_) return;
  holder_ = std::this_thread::get_id();
  stderr_ = std::make_unique<StderrHold>();
}

Result<void> TaskRunSink::flush() {
  if (!holder_) return {};
  // Sent while stderr_ still exists, as send_held uses it; an error is returned only after the
  // hold has ended.
  auto sent = send_held();
  holder_.reset();
  stderr_.reset();  // writes what is left
  return sent;
}

Result<void> TaskRunSink::send_held() {
  // The lines kept so far are put back around each event's traces.
  std::string kept = std::move(stderr_->text());
  stderr_->text().clear();
  // With marks 10 and 25 and 40 kept characters, 0-9 go before the first event, 10-24 before the
  // second and 25-39 after the batch.
  std::size_t from = 0;
  auto kept_until = [&](std::size_t to) {
    stderr_->text().append(kept, from, to - from);
    from = to;
  };
  std::vector<journal::OutboxPost> posts = std::move(held_);
  std::vector<std::size_t> marks = std::move(marks_);
  held_.clear();
  marks_.clear();
  held_bytes_ = 0;
  auto sent = emit_task_events(link_, *state_, std::move(posts), [&](std::size_t i) { kept_until(marks[i]); });
  kept_until(kept.size());
  stderr_->release();
  return sent;
}

bool TaskRunSink::cancelled() const { return state_->command_registry.is_cancel_requested(command_id_); }

void TaskRunSink::track_process(std::uint32_t pid, const std::string& tag) {
  // Recorded before anything else, so a connector killed from here on
  // leaves a trace its next start can follow.
  if (!tag.empty()) {
    auto recorded = record_runtime_started(state_->runtime_processes_path, tag, pid);
    if (!recorded) write_stderr_line("failed to record runtime process: " + recorded.error().plain());
    tag_ = tag;
  }
  process_.emplace(track_runtime_process(*state_, command_id_, pid));
}

// The record goes last, and the exchange empties tag_, so a second call removes nothing.
void TaskRunSink::untrack_process() {
  process_.reset();
  if (!tag_.empty()) (void)record_runtime_ended(state_->runtime_processes_path, std::exchange(tag_, {}));
}

std::shared_ptr<adapters::RunSink> make_task_run_sink(server::ConnectorLink link, std::shared_ptr<ConnectorState> state,
                                            std::int64_t task_id, std::string command_id) {
  return std::make_shared<TaskRunSink>(std::move(link), std::move(state), task_id, std::move(command_id));
}

}  // namespace tc::task
