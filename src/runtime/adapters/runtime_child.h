// The child of one run: registered for cancellation, and killed and reaped
// on every way out of the run, with what is left of its tree.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "platform/process.h"
#include "runtime/adapters/run_sink.h"

namespace tc::adapters {

// The variable that marks every process of one run's tree (its value is the
// run's own tag), so what is left of the tree can be found after the child
// is gone, even what left its process group. On Windows the child's job
// holds the tree instead, and the tag finds nothing.
inline constexpr const char* kRunTagEnv = "TESSARYN_RUN_TAG";

// Kills the child's process tree and the child's own group; errors ignored.
void kill_runtime_child(platform::ChildProcess& child);

// Killed and reaped on every way out unless it was waited for; its
// registration for cancellation is released last. The sink must outlive
// the child.
class RuntimeChild {
 public:
  explicit RuntimeChild(platform::ChildProcess child) : child_(std::move(child)) {}
  RuntimeChild(const RuntimeChild&) = delete;
  RuntimeChild& operator=(const RuntimeChild&) = delete;
  ~RuntimeChild();

  platform::ChildProcess& process() { return child_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  // Records the pid for cancellation (kills at once when already cancelled).
  void track(RunSink& sink);
  // Waits for the child's end with no time limit.
  [[nodiscard]] Result<platform::ExitStatus> wait();
  // Cancellation: kill the tree and the child, then reap it (errors ignored).
  void kill_and_reap();
  // Marks the run's tree with `tag` (see kRunTagEnv) and kills what is
  // left of it once the child was reaped, whichever way the run ends.
  void set_tag(std::string tag) { tag_ = std::move(tag); }
  bool reaped() const { return reaped_; }

 private:
  platform::ChildProcess child_;
  RunSink* tracked_ = nullptr;
  std::string tag_;
  bool reaped_ = false;
};

}  // namespace tc::adapters
