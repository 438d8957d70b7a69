/*
 * Turns an Answer into a runtime script, which write_runtime() stores under the plain `name`. With
 * `hang` set, the output text and exit code are not used.
 */
#include "support/answering_program.h"

#include "platform/host.h"
#include "support/scripted_runtime.h"

namespace tc::test {

std::string program_file_name(const std::string& name) {
  return platform::platform_name() == "windows" ? name + ".exe" : name;
}

std::filesystem::path write_answering_program(const std::filesystem::path& folder, const std::string& name,
                                              const Answer& answer) {
  std::filesystem::create_directories(folder);
  RuntimeScript script;
  if (answer.hang)
    script.hang();
  else
    script.write(answer.out).exit(answer.exit_code);
  return write_runtime(folder / name, script);
}

}  // namespace tc::test
