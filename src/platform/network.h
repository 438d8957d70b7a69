// The system's socket library: Winsock must be started in a process before
// its first socket; Linux needs nothing. Both programs' main() start it
// before any thread, and the socket makers start it too, for the tests and
// other embedders that have no such main. And the system's reading of
// address text (inet_pton), which needs no start.
#pragma once

#include <string>

#include "common/error.h"

namespace tc::platform {

// Once per process; later calls give the first one's result.
[[nodiscard]] Result<void> start_networking();

// Whether `text` is an IPv4 address in dotted-decimal form, or an IPv6
// address (without brackets), as the system reads them.
bool is_ipv4_literal(const std::string& text);
bool is_ipv6_literal(const std::string& text);

}  // namespace tc::platform
