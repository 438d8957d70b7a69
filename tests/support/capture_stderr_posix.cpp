/*
 * Redirects fd 2 into a temporary file that is unlinked at once, so it disappears when its
 * descriptors close, and puts the old fd 2 back at the end.
 */
#include "support/capture_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tc::test {

StderrCapture::StderrCapture() {
  char name[] = "/tmp/tc-stderr-XXXXXX";
  file_fd_ = ::mkstemp(name);
  if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  std::fflush(stderr);
  saved_fd_ = ::dup(STDERR_FILENO);
  ::dup2(file_fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  ::close(file_fd_);
}

std::string StderrCapture::text() const {
  std::string out;
  char buf[65536];
  off_t pos = 0;
  for (;;) {
    // Reads at an explicit offset, because moving the position shared with fd 2 would misplace
    // later writes.
    ssize_t n = ::pread(file_fd_, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    pos += n;
  }
  return out;
}

}  // namespace tc::test
