// Facts about the machine the connector runs on.
#pragma once

#include <string>
#include <string_view>

namespace tc::platform {

// The machine's name for people: COMPUTERNAME, then HOSTNAME (each when set
// and valid Unicode, returned as is, even empty), then on Linux the kernel's
// host name, then "local device".
std::string computer_name();

// The `platform` value reported to the server.
std::string_view platform_name();

}  // namespace tc::platform
