// The text rules of the Windows process programs (taskkill, tasklist), kept
// as pure functions so that a Windows backend shares them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tc::task {

// "/PID" {pid} "/T" "/F"
std::vector<std::string> taskkill_args(std::uint32_t pid);
// "exit code: N", or with bit 31 set "exit code: 0x" and lower-case hex.
std::string windows_exit_code_text(std::uint32_t code);
// "taskkill exited with {}"
std::string taskkill_failure_message(std::uint32_t code);
// "/FI" "PID eq {pid}" "/NH"
std::vector<std::string> tasklist_args(std::uint32_t pid);
// Whether one white-space separated word of the output equals the pid.
bool tasklist_output_names_pid(std::string_view output, std::uint32_t pid);

}  // namespace tc::task
