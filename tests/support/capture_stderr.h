// Captures what the process writes to standard error (fd 2) while it lives.
#pragma once

#include <string>
#include <vector>

namespace tc::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far.
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

// Each trace line as "PHASE DETAIL" (the text after "phase="); other lines as they are.
std::vector<std::string> trace_phases(const std::vector<std::string>& lines);

}  // namespace tc::test
