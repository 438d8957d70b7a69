// A run sink for the adapters' tests: it keeps each event as the run hands
// it over, stamped with the command id, in the shape of a task event's
// journal line (task_id, event_type, status, payload), and the process the
// run tracks. cancel() marks the run cancelled and kills that process, and a
// process tracked after the mark is killed at once, as a task's registry
// does. fail_emits() makes every later emit fail, as a journal that cannot
// be written does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/process_tree.h"
#include "runtime/adapters/run_contract.h"
#include "runtime/adapters/run_sink.h"

namespace tc::test {

class RecordingSink final : public adapters::RunSink {
 public:
  RecordingSink(std::int64_t task_id, std::string command_id) : task_id_(task_id), command_id_(std::move(command_id)) {}

  Result<void> emit(const char* event_type, Json payload, const std::optional<std::string>& status) override {
    std::lock_guard lock(lock_);
    if (failure_) return fail(*failure_);
    Json event = Json::object();
    event["task_id"] = task_id_;
    event["event_type"] = event_type;
    event["payload"] = adapters::stamp_command_id(std::move(payload), command_id_);
    event["status"] = status ? Json(*status) : Json(nullptr);
    events_.push_back(std::move(event));
    return {};
  }
  bool cancelled() const override { return cancelled_.load(); }
  void track_process(std::uint32_t pid, const std::string&) override {
    {
      std::lock_guard lock(lock_);
      pid_ = pid;
    }
    // Recorded before the mark is read, as cancel() marks before it reads the pid.
    if (cancelled_.load()) (void)platform::kill_process_tree(pid);
  }
  void untrack_process() override {
    std::lock_guard lock(lock_);
    pid_.reset();
  }

  // Marks the run cancelled and kills its tracked process; whether there was one.
  bool cancel() {
    cancelled_.store(true);
    auto pid = tracked();
    if (pid) (void)platform::kill_process_tree(*pid);
    return pid.has_value();
  }
  void fail_emits(std::string error) {
    std::lock_guard lock(lock_);
    failure_ = std::move(error);
  }

  std::vector<Json> events() const {
    std::lock_guard lock(lock_);
    return events_;
  }
  std::vector<Json> payloads() const {
    std::vector<Json> out;
    for (const auto& e : events()) out.push_back(e["payload"]);
    return out;
  }
  std::optional<std::uint32_t> tracked() const {
    std::lock_guard lock(lock_);
    return pid_;
  }

 private:
  const std::int64_t task_id_;
  const std::string command_id_;
  mutable std::mutex lock_;
  std::vector<Json> events_;
  std::optional<std::uint32_t> pid_;
  std::optional<std::string> failure_;
  std::atomic<bool> cancelled_{false};
};

inline std::shared_ptr<RecordingSink> make_recording_sink(std::int64_t task_id, std::string command_id) {
  return std::make_shared<RecordingSink>(task_id, std::move(command_id));
}

}  // namespace tc::test
