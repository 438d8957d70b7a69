/*
 * Moves bytes through a pipe descriptor with blocking calls. read_for polls first and then hands
 * over to read, so its limit covers only the wait for the pipe to become ready.
 */
#include "platform/process_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tc::platform {

// Nothing is ever pending on Linux: `poll` tells when a read will not block.
struct PipeEnd::Pending {};

Result<std::size_t> PipeEnd::read(char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(native_), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<std::optional<std::size_t>> PipeEnd::read_for(char* data, std::size_t size, std::chrono::milliseconds limit) {
  pollfd ready{static_cast<int>(native_), POLLIN, 0};
  int r = ::poll(&ready, 1, static_cast<int>(limit.count()));
  if (r < 0 && errno != EINTR) return fail(os_error(errno));
  // An interrupted poll counts as nothing arrived, so an empty result can come before the limit
  // has passed.
  if (r <= 0) return std::optional<std::size_t>{};
  // A hang-up wakes poll too; read then gives 0, the end of the stream, which callers must tell
  // from the empty optional.
  TC_ASSIGN(std::size_t n, read(data, size));
  return std::optional<std::size_t>(n);
}

Result<std::size_t> PipeEnd::write(const char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::write(static_cast<int>(native_), data, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return fail(os_error(n < 0 ? errno : EPIPE));
  }
}

void PipeEnd::close() {
  if (native_ != kClosed) ::close(static_cast<int>(native_));
  // Makes a second close, such as the destructor's, do nothing.
  native_ = kClosed;
}

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  return PipePair{PipeEnd(fds[0]), PipeEnd(fds[1])};
}

}  // namespace tc::platform
