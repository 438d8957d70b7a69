// Stopping a process together with everything it started, and telling
// whether a process exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tc::platform {

// Linux: SIGKILL to the process, to its process group when it leads one
// (other than ours), and to every descendant found through /proc, also those
// that left the group. The tree is stopped first so that nothing forks
// meanwhile. A process that does not exist is a failure; pids 0 and 1 and
// our own are refused.
// Windows: `taskkill /PID n /T /F` from the system folder with the
// connector's own standard streams, waited for; "failed to invoke taskkill"
// over the system's error when it cannot run, "taskkill exited with exit
// code: N" when it fails. Pid 0 and our own are refused.
[[nodiscard]] Result<void> kill_process_tree(std::uint32_t pid);

// Linux: kill(pid, 0) succeeds or answers EPERM; zombies count as running.
// Windows: `tasklist /FI "PID eq n" /NH` names the pid; a tasklist that
// cannot start or fails counts as running.
bool is_process_running(std::uint32_t pid);

// Descendants of `pid` by parent links, plus the members of the process group
// it leads, as the process table shows them now (without `pid` itself): the
// tree kill_process_tree stops, for the tests to compare with.
std::vector<std::uint32_t> process_tree_members(std::uint32_t pid);

// The start time of a process (clock ticks since boot, from /proc; on
// Windows its creation time), which tells a process from a later one that
// got the same pid.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// SIGKILL to every process (ours excepted) whose environment holds
// `name=value`: the descendants of a child that got the variable, also those
// that left its group or lost their parent. Those that are our children
// (adopted as a subreaper) are reaped. The number of processes signalled.
std::size_t kill_processes_with_env(const std::string& name, const std::string& value);

// Makes this process the subreaper of its descendants: an orphan is
// re-parented here instead of to init, so it can still be found and reaped.
// Nothing on Windows, where a job holds the tree.
void become_child_subreaper();

}  // namespace tc::platform
