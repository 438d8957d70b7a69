#include "platform/host.h"

#include "common/env.h"

namespace tc::platform {

// Windows sets COMPUTERNAME for every process; the kernel's name is not asked
// for, so a process started without it is "local device".
std::string computer_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto value = env_text(name)) return *value;
  return "local device";
}

std::string_view platform_name() { return "windows"; }

}  // namespace tc::platform
