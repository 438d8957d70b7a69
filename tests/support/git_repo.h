// Real git repositories for the tests that read them (workspace git
// requests, probes), with git run under a fixed identity.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/process.h"

namespace tc::test {

// Runs git in `dir` with a fixed identity and no user or system configuration.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir.string();
  o.env_set = {{"GIT_AUTHOR_NAME", "T"},         {"GIT_AUTHOR_EMAIL", "t@example.com"},
               {"GIT_COMMITTER_NAME", "T"},      {"GIT_COMMITTER_EMAIL", "t@example.com"},
               {"GIT_CONFIG_NOSYSTEM", "1"},     {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto run = platform::run_captured(o);
  if (!run || !run->status.success())
    throw std::runtime_error("git failed: " + (run ? run->stderr_text : run.error().full()));
  return run->stdout_text;
}

// Whether this is Windows without a git (Wine's prefix has none): tests that
// need a real git skip there. On Linux git is required, never skipped.
inline bool no_git_here() {
  static const bool missing = [] {
    if (platform::platform_name() != "windows") return false;
    platform::SpawnOptions o;
    o.argv = {"git", "--version"};
    auto run = platform::run_captured(o);
    return !run || !run->status.success();
  }();
  return missing;
}
#define TC_SKIP_WITHOUT_GIT() \
  if (::tc::test::no_git_here()) GTEST_SKIP() << "no git for Windows in this Wine prefix"

inline void init_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
}

inline void commit_all(const std::filesystem::path& dir, const std::string& message = "c") {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

}  // namespace tc::test
