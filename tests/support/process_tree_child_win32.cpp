/*
 * Starts the tests' tree program, waits until its pid file holds a whole line, and returns the
 * running child together with the grandchild's pid.
 */
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "support/harness.h"
#include "support/process_tree_child.h"

namespace tc::test {

ChildWithGrandchild start_child_with_grandchild(const std::filesystem::path& dir) {
  const auto pid_file = dir / L"tree.pids";
  platform::SpawnOptions spawn;
  spawn.argv = {path_text(test_programs_dir() / L"child.exe"), "tree", path_text(pid_file)};
  auto child = platform::spawn_process(spawn);
  if (!child) throw std::runtime_error(child.error().full());
  // "own grandchild", once the grandchild runs.
  for (int i = 0; i < 1000 && read_file(pid_file).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends after 1000 naps of 10 ms even without a line, so a missing pid shows up
  // here as a throw.
  std::istringstream pids(read_file(pid_file));
  std::uint32_t own = 0, grandchild = 0;
  if (!(pids >> own >> grandchild)) throw std::runtime_error("the tree program wrote no pids");
  return {std::move(*child), grandchild};
}

}  // namespace tc::test
