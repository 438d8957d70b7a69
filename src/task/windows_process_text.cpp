/*
 * Builds the argument lists and failure text for taskkill and tasklist, and looks for a pid in
 * tasklist's output, without starting either program.
 */
#include "task/windows_process_text.h"

#include <cstdio>

#include "common/utf8.h"
#include "common/unicode.h"

namespace tc::task {

std::vector<std::string> taskkill_args(std::uint32_t pid) {
  return {"/PID", std::to_string(pid), "/T", "/F"};
}

std::string windows_exit_code_text(std::uint32_t code) {
  // For example, 0xC0000005 gives "exit code: 0xc0000005", while 1 gives "exit code: 1".
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

std::string taskkill_failure_message(std::uint32_t code) {
  return "taskkill exited with " + windows_exit_code_text(code);
}

std::vector<std::string> tasklist_args(std::uint32_t pid) {
  return {"/FI", "PID eq " + std::to_string(pid), "/NH"};
}

bool tasklist_output_names_pid(std::string_view output, std::uint32_t pid) {
  const std::string want = std::to_string(pid);
  const std::string text = to_valid_utf8(output);
  // Whole words are compared, so pid 12 is not found in "1234".
  for (const auto& word : split_unicode_whitespace(text))
    if (word == want) return true;
  return false;
}

}  // namespace tc::task
