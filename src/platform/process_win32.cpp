#include "platform/process.h"

#include <utility>

// Placeholder until the Windows backend lands: nothing can be started.
namespace tc::platform {

std::string ExitStatus::text() const { return "exit code: " + std::to_string(code.value_or(-1)); }

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  pid_ = std::exchange(o.pid_, -1);
  stdin_fd_ = std::exchange(o.stdin_fd_, -1);
  stdout_fd_ = std::exchange(o.stdout_fd_, -1);
  stderr_fd_ = std::exchange(o.stderr_fd_, -1);
  status_ = std::move(o.status_);
  return *this;
}
ChildProcess::~ChildProcess() = default;
int ChildProcess::take_stdin_fd() { return std::exchange(stdin_fd_, -1); }
int ChildProcess::take_stdout_fd() { return std::exchange(stdout_fd_, -1); }
int ChildProcess::take_stderr_fd() { return std::exchange(stderr_fd_, -1); }
Result<ExitStatus> ChildProcess::wait() { return std::unexpected(Error("not available yet")); }
Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return std::unexpected(Error("not available yet")); }
bool ChildProcess::has_exited() const { return true; }
void ChildProcess::kill_group() {}

Result<ChildProcess> spawn_process(const SpawnOptions&) { return std::unexpected(Error("not available yet")); }
void favour_thread_latency() {}
bool reap_adopted_children() { return false; }
void wait_to_reap(bool, std::chrono::milliseconds, const std::stop_token&) {}
Result<CapturedRun> run_captured(SpawnOptions, const CaptureOptions&) { return std::unexpected(Error("not available yet")); }

}  // namespace tc::platform
