/*
 * Redirects fd 2 into a uniquely named temporary file and removes it when the capture ends. The
 * file keeps its name meanwhile, because text() opens it a second time to read it.
 */
#include "support/capture_stderr.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <windows.h>

namespace tc::test {
namespace {

// Unique per process and capture.
std::filesystem::path next_capture_file() {
  static std::atomic<unsigned> counter{0};
  return std::filesystem::temp_directory_path() /
         ("tc-stderr-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) + ".txt");
}

}  // namespace

// The file is read again by its name: fd 2 shares the open file's position.
StderrCapture::StderrCapture() {
  const auto path = next_capture_file();
  // _SH_DENYNO permits that second open while this one is held, and _O_BINARY keeps newlines from
  // being translated.
  file_fd_ = _wsopen(path.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (file_fd_ < 0) throw std::runtime_error("cannot create the stderr capture file");
  file_ = path;
  std::fflush(stderr);
  saved_fd_ = _dup(2);
  _dup2(file_fd_, 2);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  _dup2(saved_fd_, 2);
  _close(saved_fd_);
  _close(file_fd_);
  std::error_code ec;
  // Removed only after the descriptors are closed, since Windows may refuse to delete an open
  // file. The error code keeps the destructor from throwing.
  std::filesystem::remove(file_, ec);
}

std::string StderrCapture::text() const {
  std::ifstream f(file_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tc::test
