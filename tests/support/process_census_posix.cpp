/*
 * Finds processes by the working folder that /proc shows for each.
 */
#include "support/harness.h"
#include "support/process_census.h"

namespace tc::test {

std::vector<std::string> processes_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    // The process has ended meanwhile, or its link may not be read.
    if (ec) continue;
    // The added slash keeps /tmp/ab from counting as inside /tmp/a.
    if (cwd == folder || cwd.string().starts_with(folder.string() + "/"))
      found.push_back(pid + " " + read_file(entry.path() / "cmdline"));
  }
  return found;
}

}  // namespace tc::test
