// The processes whose working folder lies inside a folder: what is left of a
// runtime's tree once it was ended, every process of it having started in
// the task's project folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tc::test {

// "PID PROGRAM" for each, PROGRAM the command line (Linux) or image path (Windows).
std::vector<std::string> processes_in(const std::filesystem::path& folder);

// Waits for a killed tree to be reaped (up to kHangLimit, while any is left).
std::vector<std::string> processes_left_in(const std::filesystem::path& folder);

}  // namespace tc::test
