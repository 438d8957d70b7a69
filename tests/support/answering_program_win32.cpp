/*
 * Copies a prebuilt answer.exe under the wanted name and puts the answer in a file beside it.
 */
#include "support/answering_program.h"

#include "support/harness.h"

namespace tc::test {

std::string program_file_name(const std::string& name) { return name + ".exe"; }

std::filesystem::path write_answering_program(const std::filesystem::path& folder, const std::string& name,
                                              const Answer& answer) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const auto path = folder / program_file_name(name);
  fs::copy_file(fs::path(TC_TEST_PROGRAMS_DIR) / "answer.exe", path, fs::copy_options::overwrite_existing);
  // The first line is "hang" or the exit code and the rest is the output unchanged: code 3 with
  // "v1" gives "3", a newline, "v1".
  write_file(folder / (name + ".answer"),
             (answer.hang ? std::string("hang") : std::to_string(answer.exit_code)) + "\n" + answer.out);
  return path;
}

}  // namespace tc::test
