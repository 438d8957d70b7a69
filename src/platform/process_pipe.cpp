/*
 * Repeats the platform's partial write until the whole buffer is sent or one fails.
 */
#include "platform/process_pipe.h"

namespace tc::platform {

Result<void> PipeEnd::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    TC_ASSIGN(std::size_t n, write(data, size));
    data += n;
    size -= n;
  }
  return {};
}

}  // namespace tc::platform
