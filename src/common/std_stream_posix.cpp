/*
 * Loops over write(2), since one call may take only part of the data; EINTR retries, other errors
 * end the loop.
 */
#include <unistd.h>

#include <cerrno>

#include "common/std_stream.h"

namespace tc {

void write_std_stream(StdStream stream, std::string_view data) {
  const int fd = stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tc
