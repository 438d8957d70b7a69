/*
 * Runs the install script directly through bash and locates the CLIs below the folder it was
 * given, in npm's node_modules/.bin.
 */
#include <chrono>
#include <stdexcept>

#include "platform/process.h"
#include "support/host.h"
#include "support/real_runtimes.h"

namespace tc::test {

HostRun install_real_runtimes(const std::string& script, const std::string& dest) {
  platform::SpawnOptions spawn;
  spawn.argv = {"/bin/bash", script, dest, "linux"};
  platform::CaptureOptions capture;
  capture.timeout = std::chrono::seconds(600);
  auto run = platform::run_captured(spawn, capture);
  if (!run) throw std::runtime_error("cannot run the npm install: " + run.error().full());
  // A run without an exit code becomes -1, which is neither 0 nor 77, so real_runtimes throws
  // instead of returning empty.
  return {run->status.code.value_or(-1), run->stderr_text};
}

std::filesystem::path RealRuntimes::codex() const { return root / "node_modules" / ".bin" / "codex"; }
std::filesystem::path RealRuntimes::claude() const { return root / "node_modules" / ".bin" / "claude"; }
// A bare name, left to the lookup of whoever starts it.
std::filesystem::path RealRuntimes::node() const { return "node"; }
std::map<std::string, std::string> RealRuntimes::claude_env() const { return {}; }

}  // namespace tc::test
