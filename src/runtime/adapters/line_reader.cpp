#include "runtime/adapters/line_reader.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/utf8.h"
#include "platform/thread.h"

namespace tc::adapters {
namespace {

constexpr std::size_t kReadBuffer = 8192;

// Valid UTF-8 apart from a sequence cut off at the very end.
std::string_view without_cut_tail(std::string_view bytes) {
  for (std::size_t drop = 1; drop <= 3 && drop <= bytes.size(); ++drop) {
    unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - drop]);
    if ((c & 0xC0) == 0x80) continue;  // continuation: look further back
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > drop) return bytes.substr(0, bytes.size() - drop);
    break;
  }
  return bytes;
}

}  // namespace

Result<std::optional<std::string>> LineReader::next_line(const GiveUp& give_up, std::chrono::milliseconds slice) {
  if (!pipe_.is_open() && !eof_) return fail("the output pipe is closed");
  dropped_ = 0;
  for (;;) {
    if (cut_ && (cut_ended_ || eof_)) return end_cut();
    if (!cut_) {
      // Resume the search where the last one stopped: a long line arrives in
      // many chunks and must not be scanned again for each.
      std::size_t newline = buffer_.find('\n', std::max(start_, scanned_));
      scanned_ = newline == std::string::npos ? buffer_.size() : 0;
      if (newline != std::string::npos || eof_) {
        if (newline == std::string::npos && start_ >= buffer_.size()) return std::optional<std::string>{};
        const std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
        std::string_view line = std::string_view(buffer_).substr(start_, end - start_);
        const std::size_t bytes = line.size();  // a "\r" before the line feed counts
        start_ = newline == std::string::npos ? buffer_.size() : newline + 1;
        if (newline != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > limit_) {
          line = without_cut_tail(line.substr(0, limit_));
          dropped_ = bytes - line.size();
        }
        if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        return std::optional<std::string>(std::string(line));
      }
      // Past the limit and one byte more (a "\r" the line feed may follow),
      // the line is too long whatever comes.
      if (buffer_.size() - start_ > limit_ + 1) {
        begin_cut();
        continue;
      }
      if (start_ > 0) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
    }
    TC_TRY(read_more(give_up, slice));
  }
}

Result<void> LineReader::read_more(const GiveUp& give_up, std::chrono::milliseconds slice) {
  char chunk[kReadBuffer];
  if (!give_up) {
    TC_ASSIGN(std::size_t n, pipe_.read(chunk, sizeof chunk));
    take(chunk, n);
    return {};
  }
  TC_ASSIGN(std::optional<std::size_t> got, pipe_.read_for(chunk, sizeof chunk, slice));
  if (!got) {
    if (!give_up(true)) return {};
    // A last look first: a loaded machine may run this thread again only
    // after more bytes came.
    TC_ASSIGN(got, pipe_.read_for(chunk, sizeof chunk, std::chrono::milliseconds(0)));
    if (!got) {
      end_stream(true);
      return {};
    }
  }
  take(chunk, *got);
  // A writer that never pauses is stopped as well, once give_up says so.
  if (*got > 0 && give_up(false)) end_stream(true);
  return {};
}

void LineReader::take(const char* bytes, std::size_t n) {
  if (n == 0) return end_stream(false);
  if (!cut_ || cut_ended_) return (void)buffer_.append(bytes, n);
  const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', n));
  if (!newline) {
    cut_dropped_ += n;
    return;
  }
  const std::size_t at = static_cast<std::size_t>(newline - bytes);
  cut_dropped_ += at;
  buffer_.append(bytes + at + 1, n - at - 1);
  cut_ended_ = true;
}

void LineReader::end_stream(bool cut_short) {
  cut_short_ = cut_short_ || cut_short;
  eof_ = true;
  close();
}

void LineReader::begin_cut() {
  const std::string_view line = std::string_view(buffer_).substr(start_);
  cut_.emplace(without_cut_tail(line.substr(0, limit_)));
  cut_dropped_ = line.size() - cut_->size();
  cut_ended_ = false;
  buffer_.clear();
  start_ = scanned_ = 0;
}

Result<std::optional<std::string>> LineReader::end_cut() {
  std::string line = std::move(*cut_);
  cut_.reset();
  dropped_ = std::exchange(cut_dropped_, 0);
  cut_ended_ = false;
  if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

namespace {

constexpr std::string_view kLeftOutOpen = "\n...[";
constexpr std::string_view kLeftOutClose = " bytes left out]...\n";

}  // namespace

void KeptOutput::append(std::string_view bytes) {
  total_ += bytes.size();
  // Whether the bytes are UTF-8, a character split between two reads
  // checked once both halves came.
  auto check = [this](std::string_view all) {
    const std::string_view whole = without_cut_tail(all);
    utf8_ = is_valid_utf8(whole);
    pending_.assign(all.substr(whole.size()));
  };
  if (utf8_) {
    if (pending_.empty())
      check(bytes);
    else
      check(pending_ + std::string(bytes));
  }
  const std::size_t to_head = std::min(bytes.size(), kKeptHeadBytes - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  // The tail grows to twice its size before its front goes, so that a
  // stream moves each byte about twice.
  tail_.append(bytes);
  if (tail_.size() > 2 * kKeptTailBytes) tail_.erase(0, tail_.size() - kKeptTailBytes);
}

std::uint64_t KeptOutput::left_out() const {
  return total_ - head_.size() - std::min(tail_.size(), kKeptTailBytes);
}

std::string KeptOutput::joined(std::string_view head, std::string_view tail) const {
  if (left_out() == 0) return std::string(head).append(tail);
  // Neither side keeps a part of a character the other side lost.
  head = without_cut_tail(head);
  std::size_t skip = 0;
  while (skip < 3 && skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  tail.remove_prefix(skip);
  const std::uint64_t gap = total_ - head.size() - tail.size();
  std::string out(head);
  out.append(kLeftOutOpen).append(std::to_string(gap)).append(kLeftOutClose).append(tail);
  return out;
}

std::optional<std::string> KeptOutput::text(bool finished) const {
  if (!utf8_ || (finished && !pending_.empty())) return std::nullopt;
  const std::string_view tail = std::string_view(tail_).substr(tail_.size() - std::min(tail_.size(), kKeptTailBytes));
  std::string out = joined(head_, tail);
  if (!finished) out.resize(without_cut_tail(out).size());
  return out;
}

std::string KeptOutput::lossy_text() const {
  const std::string_view tail = std::string_view(tail_).substr(tail_.size() - std::min(tail_.size(), kKeptTailBytes));
  return to_valid_utf8(joined(head_, tail));
}

std::string StreamEnd::text() const {
  if (failed) return {};
  return kept.text(finished).value_or("");
}

// The reader thread waits for the pipe in slices. Once the run has asked for
// the bytes, a slice that began after the grace and brought nothing ends the
// reading. So bytes already in the pipe are always taken, however late a
// loaded machine lets the thread run: only a wait the thread really spent
// finding the pipe quiet counts. A writer that keeps writing (a grandchild
// that logs) keeps the reading going up to a limit.
struct OutputReader::Shared {
  std::mutex lock;
  std::condition_variable ended;
  KeptOutput kept;
  std::optional<std::chrono::steady_clock::time_point> quiet_after;
  std::optional<std::chrono::steady_clock::time_point> stop_after;
  bool done = false;      // the thread is through with the pipe
  bool finished = false;  // the writer closed the pipe
  bool failed = false;
};

Result<OutputReader> OutputReader::start(platform::PipeEnd pipe) {
  auto shared = std::make_shared<Shared>();
  // A thread that cannot start closes the pipe with the callable it was given.
  try {
    platform::start_detached([shared, pipe = std::move(pipe)]() mutable {
      try {
        char chunk[kReadBuffer];
        bool finished = false;
        for (;;) {
          const auto slice_start = std::chrono::steady_clock::now();
          auto n = pipe.read_for(chunk, sizeof chunk, kReadSlice);
          // A read error ends the reading too; what was read counts.
          if (!n || (*n && **n == 0)) {
            finished = true;
            break;
          }
          std::lock_guard guard(shared->lock);
          if (*n) {
            shared->kept.append(std::string_view(chunk, **n));
            if (shared->stop_after && std::chrono::steady_clock::now() >= *shared->stop_after) break;
          } else if (shared->quiet_after && slice_start >= *shared->quiet_after) {
            break;
          }
        }
        pipe.close();
        std::lock_guard guard(shared->lock);
        shared->done = true;
        shared->finished = finished;
      } catch (...) {
        pipe.close();
        std::lock_guard guard(shared->lock);
        shared->done = true;
        shared->failed = true;
      }
      shared->ended.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("failed to start the standard error reader"));
  }
  return OutputReader(std::move(shared));
}

StreamEnd OutputReader::join(std::chrono::milliseconds grace, std::chrono::milliseconds limit,
                             std::optional<std::chrono::steady_clock::time_point> since) {
  if (!shared_) return StreamEnd{.finished = true};
  std::unique_lock guard(shared_->lock);
  if (!shared_->quiet_after) {
    const auto from = since.value_or(std::chrono::steady_clock::now());
    shared_->quiet_after = from + grace;
    shared_->stop_after = from + std::max(grace, limit);
  }
  shared_->ended.wait(guard, [&] { return shared_->done; });
  return StreamEnd{.kept = shared_->kept, .finished = shared_->finished, .failed = shared_->failed};
}

std::optional<std::string> join_output_reader(OutputReader& reader, std::chrono::milliseconds grace,
                                              std::chrono::milliseconds limit) {
  StreamEnd end = reader.join(grace, limit);
  if (end.failed) return std::nullopt;
  return end.text();
}

Result<void> write_stdin_async(platform::PipeEnd pipe, std::string text) {
  try {
    platform::start_detached([pipe = std::move(pipe), text = std::move(text)]() mutable {
      // A failure means the child closed its input or died.
      (void)pipe.write_all(text.data(), text.size());
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("failed to start the standard input writer"));
  }
  return {};
}

}  // namespace tc::adapters
