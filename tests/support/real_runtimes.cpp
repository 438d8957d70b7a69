#include "support/real_runtimes.h"

#include <mutex>
#include <stdexcept>

#include "platform/process.h"
#include "support/harness.h"

namespace tc::test {

std::optional<RealRuntimes> real_runtimes(std::string* why) {
  static std::once_flag once;
  static std::optional<RealRuntimes> found;
  static std::string reason;
  std::call_once(once, [] {
    platform::SpawnOptions spawn;
    spawn.argv = {"/bin/bash", std::string(TC_SOURCE_DIR) + "/tests/npm/install.sh", TC_REAL_RUNTIMES_DIR};
    platform::CaptureOptions capture;
    capture.timeout = std::chrono::seconds(600);
    auto run = platform::run_captured(spawn, capture);
    if (!run) throw std::runtime_error("cannot run the npm install: " + run.error().full());
    int code = run->status.code.value_or(-1);
    if (code == 77) {
      reason = run->stderr_text;
      return;
    }
    if (code != 0) throw std::runtime_error("npm install of the real runtimes failed:\n" + run->stderr_text);
    found = RealRuntimes{TC_REAL_RUNTIMES_DIR};
  });
  if (!found && why) *why = reason;
  return found;
}

}  // namespace tc::test
