// The real CodeX CLI, Claude Code and `openai` client, installed from the npm
// registry at the versions of tests/npm/package-lock.json into one folder
// that every build tree shares (TC_REAL_RUNTIMES_DIR); on Windows also their
// Windows builds and Node.js for Windows (tests/npm/win32-x64), beside them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tc::test {

struct RealRuntimes {
  std::filesystem::path root;  // the folder holding node_modules (the Linux builds, the model client)
  // The CLIs as this system starts them. On Windows: CodeX through the plain
  // shim codex.cmd beside node.exe (as a Node.js folder holds npm's shims),
  // Claude Code as its one claude.exe.
  std::filesystem::path codex() const;
  std::filesystem::path claude() const;
  // Node.js: Debian's node, or node.exe for Windows.
  std::filesystem::path node() const;
  // What Claude Code needs of the system besides its settings: on Windows a
  // Git Bash (tests/support/programs/bash.cpp stands in).
  std::map<std::string, std::string> claude_env() const;
};

// Installs them on first use unless an install that matches the lock is
// there. Empty with `why` set when the npm registry cannot be reached; any
// other failure throws.
std::optional<RealRuntimes> real_runtimes(std::string* why);

}  // namespace tc::test

// Skips the test when the registry is out of reach, except under CI.
#define TC_REQUIRE_REAL_RUNTIMES(var)                                          \
  std::string var##_why;                                                       \
  auto var##_found = ::tc::test::real_runtimes(&var##_why);                    \
  if (!var##_found) {                                                          \
    if (std::getenv("CI")) FAIL() << "real runtimes missing: " << var##_why;   \
    GTEST_SKIP() << "real runtimes not installed: " << var##_why;              \
  }                                                                            \
  const ::tc::test::RealRuntimes& var = *var##_found
