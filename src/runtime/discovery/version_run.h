// Short probe runs of runtimes (--version, help texts): empty standard input,
// both outputs captured and made valid UTF-8, and a time limit after which the
// child's process group is killed. What a probe found is kept for the life of
// the process while the files on its command line stay the same.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace tc::discovery {

struct VersionOutput {
  bool success = false;  // exited with code 0
  std::string stdout_text;  // valid UTF-8, untrimmed
  std::string stderr_text;
};

// The limit for one version run (30 seconds unless changed).
std::chrono::milliseconds version_run_timeout();
// Changes the limit for this process (tests use short limits).
void set_version_run_timeout(std::chrono::milliseconds limit);

// The process is ending: every probe run under way is killed as at its time
// limit, and later ones end as soon as they start (ProbeEnd::Stopped).
void stop_probe_runs();

enum class ProbeEnd { Ran, NotStarted, TimedOut, Stopped };
struct ProbeRun {
  ProbeEnd end = ProbeEnd::Ran;
  VersionOutput output;  // when it ran
  std::string failure;   // why it did not: the system's text, or "timed out after N seconds"
};

// Runs `argv` to its end, or answers from what an earlier run of the same
// command line found. Only runs that exited 0 are kept, and only while every
// file the command line names (path, device, inode, size, modification time)
// is unchanged: a replaced or updated runtime is probed again.
ProbeRun run_probe(const std::vector<std::string>& argv);

// run_probe for a --version run. Fails with the operating system's text when
// it cannot start, with a "timed out" text when it outlives the limit, or
// when probe runs were stopped.
[[nodiscard]] Result<VersionOutput> run_version_command(const std::vector<std::string>& argv);

}  // namespace tc::discovery
