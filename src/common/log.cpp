#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace tc {
namespace {

std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

thread_local std::string* held_stderr = nullptr;

void write_stderr_now(std::string_view text) {
  std::lock_guard lock(stderr_lock());
  write_all(STDERR_FILENO, text);
}

}  // namespace

StderrHold::StderrHold() {
  if (held_stderr) return;
  held_stderr = &text_;
  active_ = true;
}

StderrHold::~StderrHold() {
  if (!active_) return;
  held_stderr = nullptr;
  release();
}

void StderrHold::release() {
  if (text_.empty()) return;
  write_stderr_now(text_);
  text_.clear();
}

void write_stderr_raw(std::string_view text) {
  if (held_stderr) {
    held_stderr->append(text);
    return;
  }
  write_stderr_now(text);
}

void write_stderr_line(std::string_view line) {
  if (held_stderr) {
    held_stderr->append(line);
    held_stderr->push_back('\n');
    return;
  }
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  write_stderr_raw(whole);
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tc
