#include "platform/host.h"

// Placeholder until the Windows backend lands: the device label falls back
// to "local device".
namespace tc::platform {

std::string computer_name() { return "local device"; }

std::string_view platform_name() { return "windows"; }

}  // namespace tc::platform
