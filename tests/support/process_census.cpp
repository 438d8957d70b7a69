/*
 * Polls the census of a folder until it is empty or the limit has passed.
 */
#include "support/process_census.h"

#include <chrono>
#include <thread>

#include "support/harness.h"

namespace tc::test {

std::vector<std::string> processes_left_in(const std::filesystem::path& folder) {
  auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  auto left = processes_in(folder);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Each round takes a new census, so the result holds only what the last look found: empty on
    // success, the stragglers on a timeout.
    left = processes_in(folder);
  }
  return left;
}

}  // namespace tc::test
