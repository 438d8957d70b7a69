// Finding a working executable for each runtime: the configured command
// first, then the search path, `where`, and the folders package managers and
// editor extensions install into (mapped to their Linux homes).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace tc::discovery {

// The connector's own executable.
[[nodiscard]] Result<std::filesystem::path> current_executable_path();

// The --version command line that discovery runs for a candidate; the probe
// runs the same one, so that it reports on what discovery accepted (CodeX
// CLI directly, Claude Code through its launch plan).
std::vector<std::string> direct_version_argv(const std::filesystem::path& path);
std::vector<std::string> launch_plan_version_argv(const std::filesystem::path& path);
std::vector<std::string> codex_version_argv(const std::filesystem::path& path);
std::vector<std::string> claude_version_argv(const std::filesystem::path& path);

// Candidates below the home folder and in package-manager folders, untested.
std::vector<std::filesystem::path> codex_candidates();
// Depth-first search of an editor extension for CodeX CLI programs; at most
// 24 hits, links never followed.
void find_codex_in_extension(const std::filesystem::path& folder, int depth,
                             std::vector<std::filesystem::path>& hits);

[[nodiscard]] Result<std::filesystem::path> discover_codex_cli(const std::optional<std::string>& configured);
[[nodiscard]] Result<std::filesystem::path> discover_claude_code(const std::optional<std::string>& configured);
// Uses the stored command (only when DeepSeek-TUI is in force), then
// DEEPSEEK_TUI_BIN, copies beside the connector, the search folders, the
// installers' folders and development roots (deepseek_discovery.h).
[[nodiscard]] Result<std::filesystem::path> discover_deepseek_tui(const config::ConnectorConfig& config);
// The same with the connector's executable given (tests, other installs).
[[nodiscard]] Result<std::filesystem::path> discover_deepseek_tui_with(const config::ConnectorConfig& config,
                                                         const Result<std::filesystem::path>& current_exe);

}  // namespace tc::discovery
