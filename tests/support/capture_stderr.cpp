/*
 * Points fd 2 at a temporary file for the object's lifetime and reads that file back on demand.
 * Captures that overlap must end in reverse order, since each restores the fd 2 it found.
 */
#include "support/capture_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <cstdlib>
#include <stdexcept>

namespace tc::test {

StderrCapture::StderrCapture() {
  char name[] = "/tmp/tc-stderr-XXXXXX";
  file_fd_ = ::mkstemp(name);
  if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  // Text buffered before the capture is flushed first, so that it goes to the old target.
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
    // pread takes its own offset and leaves alone the file position that fd 2 shares, so reading
    // does not move where the next write lands.
    ssize_t n = ::pread(file_fd_, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    pos += n;
  }
  return out;
}

std::vector<std::string> StderrCapture::lines() const {
  std::vector<std::string> out;
  std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    // A last line without a newline is kept.
    if (nl == std::string::npos) nl = all.size();
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> trace_phases(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  std::regex re("phase=(\\S+) ?(.*)$");
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, re)) out.push_back(m[1].str() + " " + m[2].str());
    else out.push_back(l);
  }
  return out;
}

}  // namespace tc::test
