// Standard error lines: each goes out whole in one write under one lock.
#pragma once

#include <string>
#include <string_view>

namespace tc {

// Writes `line` and a line feed to standard error as one write(2).
void write_stderr_line(std::string_view line);
// Writes `text` exactly as given (no line feed added) to standard error.
void write_stderr_raw(std::string_view text);
// While one lives on a thread, what that thread writes to standard error is
// kept in text() instead, in order, and written in one go by release() or the
// destructor. One at a time per thread: a second one on the same thread keeps nothing.
class StderrHold {
 public:
  StderrHold();
  StderrHold(const StderrHold&) = delete;
  StderrHold& operator=(const StderrHold&) = delete;
  ~StderrHold();
  std::string& text() { return text_; }
  // Writes what was kept; keeps on holding.
  void release();

 private:
  std::string text_;
  bool active_ = false;
};

// Writes `text` to standard output and flushes it.
void write_stdout(std::string_view text);

}  // namespace tc
