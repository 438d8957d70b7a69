// A runtime child's pipes: its standard output read line by line on the run's
// own thread, its standard error drained by a thread of its own, and its
// prompt written to standard input by another, so that a child that writes
// much before it reads never stalls the run.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/process_pipe.h"

namespace tc::adapters {

// How long standard error, and standard output, may still be read after the
// child has exited (a grandchild may hold the pipe open). Only time spent
// finding the pipe quiet counts: bytes it already holds are always read.
inline constexpr std::chrono::milliseconds kStderrGrace{2000};
// How long standard error may still be read after the child has exited while
// bytes keep coming (a grandchild that logs).
inline constexpr std::chrono::milliseconds kStderrLimit{10000};
// How long one wait for a pipe lasts before the reader looks again whether to
// go on waiting.
inline constexpr std::chrono::milliseconds kReadSlice{100};

// Reads a pipe one line at a time through an 8192-byte buffer. A line ends at
// "\n", which goes with one "\r" before it; a last line without "\n" counts.
// A line that is not UTF-8 is a read error. Owns and closes the pipe.
class LineReader {
 public:
  explicit LineReader(platform::PipeEnd pipe) : pipe_(std::move(pipe)) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, or none at the end of the stream. With `give_up`, a read
  // that has waited for `slice` asks it whether to stop waiting; when it
  // says so, the stream counts as ended there (see cut_short).
  [[nodiscard]] Result<std::optional<std::string>> next_line(const std::function<bool()>& give_up = {},
                                               std::chrono::milliseconds slice = kReadSlice);
  // Whether next_line answers without reading the pipe: a whole line, or
  // the end, is buffered already.
  bool ready() const {
    return eof_ || buffer_.find('\n', std::max(start_, scanned_)) != std::string::npos;
  }
  // The stream was ended by give_up, not by its writer.
  bool cut_short() const { return cut_short_; }
  void close() { pipe_.close(); }

 private:
  platform::PipeEnd pipe_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  bool eof_ = false;
  bool cut_short_ = false;
};

// One thread that drains one pipe (standard error) while the adapter reads
// standard output, so a child that writes much there never stalls.
class OutputReader {
 public:
  struct Shared;
  // Takes the pipe; fails when the thread cannot be started (the pipe is
  // then closed).
  [[nodiscard]] static Result<OutputReader> start(platform::PipeEnd pipe);
  OutputReader(OutputReader&&) noexcept = default;
  OutputReader& operator=(OutputReader&&) noexcept = default;
  // Leaves a still-running thread behind; it ends when the pipe closes.
  ~OutputReader() = default;

  // Waits for the end of the pipe, or, once `grace` has passed, until a wait
  // of the reader that began after it brings nothing, or, once `limit` has
  // passed, until the reader's next read; the bytes read by then.
  std::string join_bytes(std::chrono::milliseconds grace = kStderrGrace, std::chrono::milliseconds limit = kStderrLimit);
  // The writer closed the pipe (a read error counts as its end).
  bool finished() const;
  // The thread ended abnormally; what it read does not count.
  bool failed() const;

 private:
  explicit OutputReader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The bytes as text when they are all UTF-8 (a sequence cut off at the end of
// an unfinished read is dropped first), else the empty text; none when the
// reading failed.
std::optional<std::string> output_text(std::string bytes, bool finished, bool failed);
// output_text of what the reader read within the grace (for the tests; the
// run takes the reader's bytes itself).
std::optional<std::string> join_output_reader(OutputReader& reader, std::chrono::milliseconds grace = kStderrGrace,
                                              std::chrono::milliseconds limit = kStderrLimit);

// Writes the text to the child's standard input from a thread of its own and
// closes it. Takes the pipe.
[[nodiscard]] Result<void> write_stdin_async(platform::PipeEnd pipe, std::string text);

}  // namespace tc::adapters
