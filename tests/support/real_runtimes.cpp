/*
 * Runs the install script on the first call and hands later callers the outcome it stored, whether
 * a folder or a reason.
 */
#include "support/real_runtimes.h"

#include <mutex>
#include <stdexcept>

#include "support/host.h"

namespace tc::test {

// This system's parts of tests/npm/install.sh, run on the Linux host.
HostRun install_real_runtimes(const std::string& script, const std::string& dest);

std::optional<RealRuntimes> real_runtimes(std::string* why) {
  static std::once_flag once;
  static std::optional<RealRuntimes> found;
  static std::string reason;
  std::call_once(once, [] {
    auto run = install_real_runtimes(std::string(TC_SOURCE_DIR) + "/tests/npm/install.sh", TC_REAL_RUNTIMES_DIR);
    // Returning normally settles the flag, so later calls get this reason without another try.
    if (run.exit_code == 77) {
      reason = run.stderr_text;
      return;
    }
    // Throwing leaves the flag unset, so the next call installs again.
    if (run.exit_code != 0) throw std::runtime_error("npm install of the real runtimes failed:\n" + run.stderr_text);
    found = RealRuntimes{from_host_path(TC_REAL_RUNTIMES_DIR)};
  });
  if (!found && why) *why = reason;
  return found;
}

}  // namespace tc::test
