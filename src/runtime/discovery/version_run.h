// Short version runs of runtimes: empty standard input, both outputs captured
// and made valid UTF-8, and a time limit after which the child's process
// group is killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace tc {

struct VersionOutput {
  bool success = false;  // exited with code 0
  std::string stdout_text;  // valid UTF-8, untrimmed
  std::string stderr_text;
};

// The limit for one version run (30 seconds unless changed).
std::chrono::milliseconds version_run_timeout();
// Changes the limit for this process (tests use short limits).
void set_version_run_timeout(std::chrono::milliseconds limit);

// Runs `argv` to its end. Fails with the operating system's text when it
// cannot start, or with a "timed out" text when it outlives the limit.
[[nodiscard]] Result<VersionOutput> run_version_command(const std::vector<std::string>& argv);

}  // namespace tc
