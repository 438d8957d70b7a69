// Helpers shared by the workspace tests: real git repositories and
// capturing what a function writes to standard output or error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/harness.h"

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

// Whether taking a folder's permissions away keeps this process out: not
// for root on Linux, and not under Wine (one Unix user, no access lists).
inline bool permissions_bind() {
  TempDir tmp;
  const std::filesystem::path locked = tmp.path() / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const bool kept_out = !platform::FolderReader::open(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  return kept_out;
}

// The text a probe stores for an existing folder: its path with "\\?\" on Windows.
inline std::string stored_path_text(const std::filesystem::path& dir) {
  return (platform::platform_name() == "windows" ? "\\\\?\\" : "") + platform::system_text(dir);
}

inline void init_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
}

inline void commit_all(const std::filesystem::path& dir, const std::string& message = "c") {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

inline config::WorkspaceConfig workspace_at(const std::filesystem::path& dir, const std::string& label = "ws",
                                    const std::string& fingerprint = "sha256:test") {
  config::WorkspaceConfig ws;
  ws.label = label;
  // The form a probe stores ("\\?\C:\..." on Windows), so that the prefix
  // rule holds for the paths the resolver makes.
  auto canonical = platform::canonical_path(dir);
  ws.path = platform::system_text(canonical ? *canonical : dir);
  ws.fingerprint = fingerprint;
  return ws;
}

// What `fn` writes to file descriptor `fd` (1 or 2).
inline std::string capture_fd(int fd, const std::function<void()>& fn) {
  std::fflush(nullptr);
  // Removed once closed: Windows removes no file that is open.
  std::string name = (std::filesystem::temp_directory_path() / "tc-capture-XXXXXX").string();
  int tmp = ::mkstemp(name.data());
  int saved = ::dup(fd);
  ::dup2(tmp, fd);
  fn();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  ::lseek(tmp, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(tmp, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(tmp);
  ::unlink(name.c_str());
  return out;
}

}  // namespace tc::test
