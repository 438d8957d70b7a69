#include "common/error.h"

#include <cstring>

namespace tc {

Error os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(err) + ")");
}

}  // namespace tc
