// The version a DeepSeek-TUI program reports for itself, read from one
// `--version` run per program file. The launch depends on it (0.9 takes
// flags and a config file 0.8 refuses), and the probe shows it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tc::discovery {

// "codewhale 0.9.10 (abc1234)", "codewhale 0.9.10 (dev)", "deepseek-tui 0.8.40".
struct DeepseekVersion {
  std::string name;  // the name it gives itself: "codewhale", "deepseek-tui" ...
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string build;  // what the parentheses hold ("abc1234", "dev"), or empty
  std::string text;   // the line it was read from, trimmed

  bool at_least(int want_major, int want_minor, int want_patch = 0) const;
};

// The first line of `output` of the form NAME MAJOR.MINOR[.PATCH][-pre] [(BUILD)].
std::optional<DeepseekVersion> parse_deepseek_version(std::string_view output);

// Runs `program --version` (standard output, else standard error, is read);
// a program file that is unchanged since an earlier run that exited 0 is
// answered from that run without starting it again. Fails when it cannot
// start, times out, exits non-zero or prints no version.
[[nodiscard]] Result<DeepseekVersion> deepseek_tui_version(const std::filesystem::path& program);

}  // namespace tc::discovery
