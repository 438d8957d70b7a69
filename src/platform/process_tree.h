// Stopping a process together with everything it started, and telling
// whether a process exists.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"

namespace tc::platform {

// SIGKILL to the process, to its process group when it leads one (other than
// ours), and to every descendant found through /proc, also those that left
// the group. The tree is stopped first so that nothing forks meanwhile.
// A process that does not exist is a failure; pids 0 and 1 and our own are
// refused.
[[nodiscard]] Result<void> kill_process_tree(std::uint32_t pid);

// kill(pid, 0) succeeds or answers EPERM. Zombies count as running.
bool is_process_running(std::uint32_t pid);

// Descendants of `pid` by parent links, plus the members of the process group
// it leads, as the process table shows them now (without `pid` itself).
std::vector<std::uint32_t> process_tree_members(std::uint32_t pid);

}  // namespace tc::platform
