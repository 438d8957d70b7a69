#include <filesystem>

#include "common/text.h"
#include "support/harness.h"
#include "support/host.h"
#include "support/real_runtimes.h"

namespace tc::test {

// The Linux part too: the model client's package comes from there.
HostRun install_real_runtimes(const std::string& script, const std::string& dest) {
  return run_on_host({"/bin/bash", script, dest, "linux", "win32-x64"}, std::filesystem::temp_directory_path());
}

std::filesystem::path RealRuntimes::codex() const { return root / L"win32-x64" / L"codex.cmd"; }
std::filesystem::path RealRuntimes::claude() const {
  return root / L"win32-x64" / L"node_modules" / L"@anthropic-ai" / L"claude-code-win32-x64" / L"claude.exe";
}
std::filesystem::path RealRuntimes::node() const { return root / L"win32-x64" / L"node.exe"; }
std::map<std::string, std::string> RealRuntimes::claude_env() const {
  // With its drive: Claude Code resolves a rooted path against its own working folder's.
  return {{"CLAUDE_CODE_GIT_BASH_PATH", path_text(from_host_path(test_programs_dir().string()) / L"bash.exe")}};
}

}  // namespace tc::test
