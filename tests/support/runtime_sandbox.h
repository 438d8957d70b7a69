// For the tests that find, set or run a runtime (tests/runtime, tests/task,
// tests/app): environment changes undone at the end of a test, and a sandbox
// whose PATH and HOME are temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/host.h"
#include "support/answering_program.h"
#include "support/harness.h"
#include "support/scoped_env.h"

namespace tc::test {

// PATH holds only `bin`, HOME is `home`, and every variable that steers the
// runtime settings or discovery is unset; on Windows APPDATA is `appdata`.
class RuntimeSandbox {
 public:
  RuntimeSandbox() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(home);
    for (const char* name :
         {"TESSARYN_CONNECTOR_RUNTIME_PROVIDER", "TESSARYN_CONNECTOR_RUNTIME_COMMAND",
          "TESSARYN_CONNECTOR_RUNTIME_PERMISSION", "TESSARYN_CONNECTOR_RUNTIME_MODEL", "TESSARYN_DEEPSEEK_LLM_MODE",
          "TESSARYN_OSKEL_LLM_GATEWAY_BASE_URL", "DEEPSEEK_TUI_BIN", "NPM_CONFIG_PREFIX", "NVM_BIN", "VOLTA_HOME",
          "CARGO_HOME", "HOMEBREW_PREFIX", "NVM_DIR",
          "PNPM_HOME", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_BASE_URL", "CLAUDE_BASE_URL", "ANTHROPIC_API_KEY",
          "CLAUDE_API_KEY", "ANTHROPIC_MODEL", "CLAUDE_CODE_MODEL", "http_proxy", "https_proxy", "HTTP_PROXY",
          "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NVM_HOME", "NVM_SYMLINK", "SCOOP", "ChocolateyInstall",
          "ProgramFiles", "ProgramFiles(x86)", "ProgramData", "LOCALAPPDATA"})
      env.unset(name);
    env.set("PATH", bin.string());
    env.set("HOME", home.string());
    env.set("APPDATA", appdata.string());
  }

  // A program answering as told, named for this system ("codex" becomes
  // "codex.exe" on Windows), in `folder` (default: the PATH folder).
  std::filesystem::path program(const std::string& name, const Answer& answer,
                                const std::optional<std::filesystem::path>& folder = std::nullopt) {
    return write_answering_program(folder.value_or(bin), name, answer);
  }
  // A folder outside PATH that discovery searches for CodeX CLI and Claude
  // Code alike: below home on Linux; on Windows npm's %APPDATA% folder, as
  // the home folder there is the profile the whole test run shares.
  std::filesystem::path user_folder() const {
    return platform::platform_name() == "windows" ? appdata / "npm" : home / ".local" / "bin";
  }

  // An executable script in `folder` (default: the PATH folder).
  std::filesystem::path script(const std::string& name, const std::string& body,
                               const std::optional<std::filesystem::path>& folder = std::nullopt) {
    auto path = folder.value_or(bin) / name;
    write_script(path, "#!/bin/sh\n" + body);
    return path;
  }

  TempDir dir;
  std::filesystem::path bin = dir / "bin";
  std::filesystem::path home = dir / "home";
  std::filesystem::path appdata = dir / "appdata";
  ScopedEnv env;
};

// Runs of a stand-in written in Python. A Windows process cannot start one
// (there is no Python for Windows under Wine), so these run on Linux; the
// runs of both systems start scripted runtimes (support/scripted_runtime.h).
class PythonStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::platform_name() == "windows")
      GTEST_SKIP() << "the stand-in is a Python script, which a Windows process cannot start";
  }
};

}  // namespace tc::test
