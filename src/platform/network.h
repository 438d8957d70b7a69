// The system's socket library: Winsock must be started in a process before
// its first socket; Linux needs nothing. Both programs' main() start it
// before any thread, and the socket makers start it too, for the tests and
// other embedders that have no such main.
#pragma once

#include "common/error.h"

namespace tc::platform {

// Once per process; later calls give the first one's result.
[[nodiscard]] Result<void> start_networking();

}  // namespace tc::platform
