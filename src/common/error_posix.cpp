#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace tc {

Error os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(err) + ")");
}

Error system_os_error(unsigned long code) { return os_error(static_cast<int>(code)); }

Error last_os_error() { return os_error(errno); }

}  // namespace tc
