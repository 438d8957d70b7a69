#include "runtime/discovery/version_run.h"

#include <atomic>

#include "common/utf8.h"
#include "platform/process.h"

namespace tc {
namespace {

std::atomic<long long> g_timeout_ms{30000};

}  // namespace

std::chrono::milliseconds version_run_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

void set_version_run_timeout(std::chrono::milliseconds limit) { g_timeout_ms.store(limit.count()); }

Result<VersionOutput> run_version_command(const std::vector<std::string>& argv) {
  platform::SpawnOptions spawn;
  spawn.argv = argv;
  platform::CaptureOptions capture;
  capture.timeout = version_run_timeout();
  TC_ASSIGN(platform::CapturedRun run, platform::run_captured(std::move(spawn), capture));
  if (run.timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(capture.timeout).count();
    return fail("timed out after " + std::to_string(secs) + " seconds waiting for --version; the runtime was stopped");
  }
  VersionOutput out;
  out.success = run.status.success();
  out.stdout_text = to_valid_utf8(run.stdout_text);
  out.stderr_text = to_valid_utf8(run.stderr_text);
  return out;
}

}  // namespace tc
