/*
 * Writes the program as a small shell script that prints the text and exits, or becomes a
 * 30-second sleep.
 */
#include "support/answering_program.h"

#include "support/harness.h"

namespace tc::test {

std::string program_file_name(const std::string& name) { return name; }

std::filesystem::path write_answering_program(const std::filesystem::path& folder, const std::string& name,
                                              const Answer& answer) {
  std::string quoted = "'";
  // A single quote cannot stand inside a single-quoted shell word, so it closes, escapes and
  // reopens: it's becomes 'it'\''s'.
  for (char c : answer.out) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const auto path = folder / program_file_name(name);
  write_script(path, answer.hang ? std::string("#!/bin/sh\nexec /bin/sleep 30\n")
                                 : "#!/bin/sh\nprintf '%s' " + quoted + "\nexit " + std::to_string(answer.exit_code) +
                                       "\n");
  return path;
}

}  // namespace tc::test
