#include "runtime/adapters/runtime_child.h"

#include "platform/process_tree.h"

namespace tc::adapters {

void kill_runtime_child(platform::ChildProcess& child) {
  if (child.pid() <= 0) return;
  (void)platform::kill_process_tree(static_cast<std::uint32_t>(child.pid()));
  child.kill_group();
}

RuntimeChild::~RuntimeChild() {
  if (!reaped_) kill_and_reap();
  // What the child left behind (a daemon, a setsid grandchild) goes with it.
  if (!tag_.empty()) (void)platform::kill_processes_with_env(kRunTagEnv, tag_);
  platform::reap_adopted_children();
  if (tracked_) tracked_->untrack_process();
}

void RuntimeChild::track(RunSink& sink) {
  tracked_ = &sink;
  sink.track_process(pid(), tag_);
}

Result<platform::ExitStatus> RuntimeChild::wait() {
  auto status = child_.wait();
  if (status) reaped_ = true;
  return status;
}

void RuntimeChild::kill_and_reap() {
  if (reaped_ || child_.pid() <= 0) return;
  kill_runtime_child(child_);
  (void)child_.wait();
  // Even when the wait failed the pid is no longer ours to signal.
  reaped_ = true;
}

}  // namespace tc::adapters
