// One end of a pipe between the connector and a child: a descriptor on
// Linux, a HANDLE on Windows. Reading with a time limit is a `poll` on Linux.
// Windows cannot wait for an anonymous pipe, so there a pipe the connector
// reads is a named pipe opened for overlapped reads on its side, and a read
// that waited out its limit stays pending for the next call (nothing read is
// lost). The child's ends are never overlapped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/error.h"

namespace tc::platform {

class PipeEnd {
 public:
  // The descriptor, or the HANDLE's value.
  using Native = std::intptr_t;
  static constexpr Native kClosed = -1;

  PipeEnd() = default;
  // Takes ownership.
  explicit PipeEnd(Native native) : native_(native) {}
  PipeEnd(PipeEnd&& o) noexcept
      : native_(std::exchange(o.native_, kClosed)), pending_(std::exchange(o.pending_, nullptr)) {}
  PipeEnd& operator=(PipeEnd&& o) noexcept {
    if (this != &o) {
      close();
      native_ = std::exchange(o.native_, kClosed);
      pending_ = std::exchange(o.pending_, nullptr);
    }
    return *this;
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool is_open() const { return native_ != kClosed; }
  Native native() const { return native_; }

  // Up to `size` bytes; 0 at the end of the stream. Blocks until data or the end.
  [[nodiscard]] Result<std::size_t> read(char* data, std::size_t size);
  // As read, but none when nothing arrived within `limit`.
  [[nodiscard]] Result<std::optional<std::size_t>> read_for(char* data, std::size_t size,
                                                          std::chrono::milliseconds limit);
  // Writes some of the bytes (at least one) and says how many; fails once the
  // reader is gone.
  [[nodiscard]] Result<std::size_t> write(const char* data, std::size_t size);
  // Writes all of them, or fails.
  [[nodiscard]] Result<void> write_all(const char* data, std::size_t size);
  void close();
  // Gives up ownership (of an end never read from).
  Native release() { return std::exchange(native_, kClosed); }

 private:
  struct Pending;  // Windows: the overlapped read in flight and what it read
  Native native_ = kClosed;
  Pending* pending_ = nullptr;
};

struct PipePair {
  PipeEnd read;
  PipeEnd write;
};
// A pipe within this process (no child inherits either end): the tests feed
// the readers of a child's output through it.
[[nodiscard]] Result<PipePair> make_pipe();

}  // namespace tc::platform
