#include "common/text.h"
#include "support/harness.h"
#include "support/scripted_runtime.h"

namespace tc::test {

RuntimeScript& RuntimeScript::add(std::string op, const std::filesystem::path& file) {
  return add(std::move(op), path_text(file));
}

std::filesystem::path write_runtime(const std::filesystem::path& path, const RuntimeScript& script) {
  std::filesystem::path exe = path;
  exe += L".exe";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(test_programs_dir() / L"scripted.exe", exe,
                             std::filesystem::copy_options::overwrite_existing);
  std::string text;
  for (const auto& [op, given] : script.steps()) {
    std::string arg = given;
    // What sleeps: the tests' own program, named on the line after the pid file.
    if (op == "sleeper" || op == "sleeper-stderr" || op == "detached" || op == "detached-stderr")
      arg += "\n" + path_text(test_programs_dir() / L"child.exe");
    // One step a line: the line breaks and backslashes of the text escaped.
    text += op + " ";
    for (char c : arg) text += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
    text += "\n";
  }
  std::filesystem::path steps = exe;
  steps += L".steps";
  write_file(steps, text);
  return exe;
}

}  // namespace tc::test
