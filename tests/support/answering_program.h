// Programs that stand in for a runtime in discovery and probe tests: started
// with any arguments, they print a fixed text and exit with a fixed code, or
// hang until killed (scripted runtimes, support/scripted_runtime.h).
#pragma once

#include <filesystem>
#include <string>

namespace tc::test {

struct Answer {
  int exit_code = 0;
  std::string out;  // standard output, as it is
  bool hang = false;
};

// The file name a program called `name` has on this system ("codex", or "codex.exe").
std::string program_file_name(const std::string& name);
// Writes the program `name` into `folder` (made when missing); its path.
std::filesystem::path write_answering_program(const std::filesystem::path& folder, const std::string& name,
                                              const Answer& answer);

}  // namespace tc::test
