/*
 * Takes the first usable name from the environment, the kernel or a fixed text.
 */
#include "platform/host.h"

#include <limits.h>
#include <unistd.h>

#include "common/env.h"
#include "common/utf8.h"

namespace tc::platform {

std::string computer_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto value = env_text(name)) return *value;
  // gethostname may leave a cut name unterminated; it is never given the last zeroed byte, so buf
  // stays a C string.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0' && is_valid_utf8(buf)) return buf;
  return "local device";
}

std::string_view platform_name() { return "linux"; }

}  // namespace tc::platform
