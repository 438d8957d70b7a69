// Helpers of the tests of workspaces (tests/workspace, the workspace
// commands of tests/app): authorized folders as a probe stores them, and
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

#include "common/text.h"
#include "config/config.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/harness.h"

namespace tc::test {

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
  return (platform::platform_name() == "windows" ? "\\\\?\\" : "") + path_utf8(dir);
}

inline config::WorkspaceConfig workspace_at(const std::filesystem::path& dir, const std::string& label = "ws",
                                    const std::string& fingerprint = "sha256:test") {
  config::WorkspaceConfig ws;
  ws.label = label;
  // The form a probe stores ("\\?\C:\..." on Windows), so that the prefix
  // rule holds for the paths the resolver makes.
  auto canonical = platform::canonical_path(dir);
  ws.path = path_utf8(canonical ? *canonical : dir);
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
