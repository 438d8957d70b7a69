/*
 * Sends text to the standard streams. Standard error text goes straight out under a process-wide
 * mutex or, while a StderrHold is active on the calling thread, into that hold's buffer through a
 * thread-local pointer. The mutex is taken only for the actual write, so collecting text needs no
 * lock.
 */
#include "common/log.h"

#include <mutex>
#include <string>

#include "common/std_stream.h"

namespace tc {
namespace {

std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

thread_local std::string* held_stderr = nullptr;

void write_stderr_now(std::string_view text) {
  std::lock_guard lock(stderr_lock());
  write_std_stream(StdStream::Err, text);
}

}  // namespace

StderrHold::StderrHold() {
  // A nested hold stays inactive, so its destructor leaves the outer hold's pointer in place.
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

void write_stdout(std::string_view text) { write_std_stream(StdStream::Out, text); }

}  // namespace tc
