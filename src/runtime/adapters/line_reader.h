// A runtime child's pipes: its standard output read line by line on the run's
// own thread, its standard error drained by a thread of its own, and its
// prompt written to standard input by another, so that a child that writes
// much before it reads never stalls the run.
//
// What a runtime writes is held in bounded memory whatever its size: a
// standard-output line is kept up to kLineLimit bytes (the rest of it, up to
// its line feed, is counted and dropped), and of standard error only the
// first and the last bytes are kept, with the count of those between them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/process_pipe.h"

namespace tc::adapters {

// How long standard error, and standard output, may still be read after the
// child has exited (a grandchild may hold the pipe open). Only time spent
// finding the pipe quiet counts: bytes it already holds are always read.
inline constexpr std::chrono::milliseconds kStderrGrace{2000};
// How long either may still be read after the child has exited while bytes
// keep coming (a grandchild that logs, or one that left the run's tree).
inline constexpr std::chrono::milliseconds kStderrLimit{10000};
// A standard-output line longer than this is cut here.
inline constexpr std::size_t kLineLimit = std::size_t{8} << 20;
// The bytes of standard error kept from its beginning and from its end.
inline constexpr std::size_t kKeptHeadBytes = 32 * 1024;
inline constexpr std::size_t kKeptTailBytes = 32 * 1024;
// How long one wait for a pipe lasts before the reader looks again whether to
// go on waiting.
inline constexpr std::chrono::milliseconds kReadSlice{100};

// Reads a pipe one line at a time through an 8192-byte buffer. A line ends at
// "\n", which goes with one "\r" before it; a last line without "\n" counts.
// A line longer than `limit` bytes comes back cut to its first `limit` bytes
// (at a character boundary) once its end was read past (see dropped). A line
// that is not UTF-8 is a read error. Owns and closes the pipe.
class LineReader {
 public:
  explicit LineReader(platform::PipeEnd pipe, std::size_t limit = kLineLimit)
      : pipe_(std::move(pipe)), limit_(limit) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Asked after each wait of a read: `quiet` when the wait brought nothing.
  // When it says so, the stream counts as ended there (see cut_short); bytes
  // a read brought are kept first.
  using GiveUp = std::function<bool(bool quiet)>;
  // The next line, or none at the end of the stream; with `give_up`, the
  // pipe is waited for in slices of `slice`.
  [[nodiscard]] Result<std::optional<std::string>> next_line(const GiveUp& give_up = {},
                                               std::chrono::milliseconds slice = kReadSlice);
  // The bytes left out of the line next_line gave last: 0 unless it was cut.
  std::uint64_t dropped() const { return dropped_; }
  // Whether next_line answers without reading the pipe: a whole line, or
  // the end, is buffered already.
  bool ready() const {
    if (cut_) return eof_ || cut_ended_;
    return eof_ || buffer_.find('\n', std::max(start_, scanned_)) != std::string::npos;
  }
  // The stream was ended by give_up, not by its writer.
  bool cut_short() const { return cut_short_; }
  void close() { pipe_.close(); }

 private:
  // One read into the buffer, or past the bytes of the line being cut.
  [[nodiscard]] Result<void> read_more(const GiveUp& give_up, std::chrono::milliseconds slice);
  void take(const char* bytes, std::size_t n);
  void end_stream(bool cut_short);
  // The line being read is too long: its first bytes are kept, the rest
  // up to its line feed is dropped.
  void begin_cut();
  [[nodiscard]] Result<std::optional<std::string>> end_cut();

  platform::PipeEnd pipe_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  bool eof_ = false;
  bool cut_short_ = false;
  // While a line is cut: its kept bytes, the count dropped so far, and
  // whether its line feed came (the buffer then holds what followed it).
  std::optional<std::string> cut_;
  std::uint64_t cut_dropped_ = 0;
  bool cut_ended_ = false;
  std::uint64_t dropped_ = 0;
};

// What is kept of a stream however long it is: all of it up to
// kKeptHeadBytes + kKeptTailBytes, else its first and its last bytes and
// the count of those left out between them. Whether every byte was UTF-8
// is followed as the bytes come, so the answer is the one the whole stream
// would give.
class KeptOutput {
 public:
  void append(std::string_view bytes);
  // Bytes between the head and the tail that are not kept.
  std::uint64_t left_out() const;
  // Bytes of the whole stream.
  std::uint64_t bytes() const { return total_; }
  // The stream as UTF-8 text; when bytes were left out, the head and the
  // tail (each at a character boundary) around the line
  // "...[N bytes left out]...". None when a byte was not UTF-8; when the
  // writer did not finish, a character cut off at the end is dropped first.
  std::optional<std::string> text(bool finished) const;
  // The same with every ill-formed sequence replaced by U+FFFD.
  std::string lossy_text() const;

 private:
  std::string joined(std::string_view head, std::string_view tail) const;
  std::string head_, tail_;
  std::uint64_t total_ = 0;
  std::string pending_;  // the start of a character the next bytes may finish
  bool utf8_ = true;
};

// What a reader kept of its pipe, once joined.
struct StreamEnd {
  KeptOutput kept;
  bool finished = false;  // the writer closed the pipe (a read error counts as its end)
  bool failed = false;    // the thread ended abnormally; what it read does not count
  // The text of what was kept, the empty text when it is unusable.
  std::string text() const;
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

  // Waits for the end of the pipe, or, once `grace` has passed since
  // `since`, until a wait of the reader that began after it brings nothing,
  // or, once `limit` has passed, until the reader's next read; what was kept
  // by then.
  StreamEnd join(std::chrono::milliseconds grace = kStderrGrace, std::chrono::milliseconds limit = kStderrLimit,
                 std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);

 private:
  explicit OutputReader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The text of what the reader kept within the grace, none when the reading
// failed (for the tests; the run joins the reader itself).
std::optional<std::string> join_output_reader(OutputReader& reader, std::chrono::milliseconds grace = kStderrGrace,
                                              std::chrono::milliseconds limit = kStderrLimit);

// Writes the text to the child's standard input from a thread of its own and
// closes it. Takes the pipe.
[[nodiscard]] Result<void> write_stdin_async(platform::PipeEnd pipe, std::string text);

}  // namespace tc::adapters
