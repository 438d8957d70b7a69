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
  ws.path = dir.string();
  ws.fingerprint = fingerprint;
  return ws;
}

// What `fn` writes to file descriptor `fd` (1 or 2).
inline std::string capture_fd(int fd, const std::function<void()>& fn) {
  std::fflush(nullptr);
  char name[] = "/tmp/tc-capture-XXXXXX";
  int tmp = ::mkstemp(name);
  ::unlink(name);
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
  return out;
}

}  // namespace tc::test
