#include "runtime/adapters/line_reader.h"

#include <condition_variable>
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

Result<std::optional<std::string>> LineReader::next_line(const std::function<bool()>& give_up,
                                                        std::chrono::milliseconds slice) {
  if (!pipe_.is_open() && !eof_) return fail("the output pipe is closed");
  for (;;) {
    // Resume the search where the last one stopped: a long line arrives in
    // many chunks and must not be scanned again for each.
    std::size_t newline = buffer_.find('\n', std::max(start_, scanned_));
    scanned_ = newline == std::string::npos ? buffer_.size() : 0;
    if (newline != std::string::npos || eof_) {
      if (newline == std::string::npos && start_ >= buffer_.size()) return std::optional<std::string>{};
      std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
      std::string line = buffer_.substr(start_, end - start_);
      start_ = newline == std::string::npos ? buffer_.size() : newline + 1;
      if (newline != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
      return std::optional<std::string>(std::move(line));
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    char chunk[kReadBuffer];
    std::size_t n = 0;
    if (give_up) {
      TC_ASSIGN(std::optional<std::size_t> got, pipe_.read_for(chunk, sizeof chunk, slice));
      if (!got) {
        if (!give_up()) continue;
        // A last look first: a loaded machine may run this thread again only
        // after more bytes came.
        TC_ASSIGN(got, pipe_.read_for(chunk, sizeof chunk, std::chrono::milliseconds(0)));
        if (!got) {
          cut_short_ = true;
          eof_ = true;
          close();
          continue;
        }
      }
      n = *got;
    } else {
      TC_ASSIGN(n, pipe_.read(chunk, sizeof chunk));
    }
    if (n == 0) {
      eof_ = true;
      close();
    } else {
      buffer_.append(chunk, n);
    }
  }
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
  std::string bytes;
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
            shared->bytes.append(chunk, **n);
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

std::string OutputReader::join_bytes(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  if (!shared_) return {};
  std::unique_lock guard(shared_->lock);
  if (!shared_->quiet_after) {
    const auto now = std::chrono::steady_clock::now();
    shared_->quiet_after = now + grace;
    shared_->stop_after = now + std::max(grace, limit);
  }
  shared_->ended.wait(guard, [&] { return shared_->done; });
  return shared_->bytes;
}

bool OutputReader::finished() const {
  if (!shared_) return true;
  std::lock_guard guard(shared_->lock);
  return shared_->finished;
}

bool OutputReader::failed() const {
  if (!shared_) return false;
  std::lock_guard guard(shared_->lock);
  return shared_->failed;
}

std::optional<std::string> output_text(std::string bytes, bool finished, bool failed) {
  if (failed) return std::nullopt;
  if (!finished) bytes.resize(without_cut_tail(bytes).size());
  if (!is_valid_utf8(bytes)) return std::string();
  return bytes;
}

std::optional<std::string> join_output_reader(OutputReader& reader, std::chrono::milliseconds grace,
                                              std::chrono::milliseconds limit) {
  std::string bytes = reader.join_bytes(grace, limit);
  return output_text(std::move(bytes), reader.finished(), reader.failed());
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
