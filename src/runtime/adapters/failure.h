// Turning a runtime's failure text into a failure kind and a hint the user
// can act on. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "runtime/adapters/provider.h"

namespace tc::adapters {

// "missing_binary", "login_required", "permission_denied",
// "unsupported_version" or "exec_failed".
std::string classify_runtime_failure(std::string_view text);

// The hint for the kind of `text` and the runtime that failed.
std::string runtime_failure_hint(RuntimeKind runtime, std::string_view text);

}  // namespace tc::adapters
