/*
 * Starts a shell script as the child and learns the grandchild's pid from a file the script
 * writes.
 */
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/harness.h"
#include "support/process_tree_child.h"

namespace tc::test {

ChildWithGrandchild start_child_with_grandchild(const std::filesystem::path& dir) {
  const auto script = dir / "tree.sh", pid_file = dir / "grandchild.pid";
  // exec turns the shell itself into the second sleep, so the child keeps its pid and stays the
  // parent of the first.
  write_script(script, "#!/bin/sh\nsleep 60 &\necho $! > \"$1\"\nexec sleep 60\n");
  platform::SpawnOptions spawn;
  spawn.argv = {script.string(), pid_file.string()};
  auto child = platform::spawn_process(spawn);
  if (!child) throw std::runtime_error(child.error().full());
  // Waits up to about 10 s (1000 times 10 ms) for the line feed, which shows that the pid is
  // complete; with no pid written, stoul below throws.
  for (int i = 0; i < 1000 && read_file(pid_file).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return {std::move(*child), static_cast<std::uint32_t>(std::stoul(read_file(pid_file)))};
}

}  // namespace tc::test
