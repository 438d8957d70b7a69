// The process environment as UTF-8 text. On Windows it is read through the
// wide API: the C runtime's getenv gives the ANSI code page there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tc {

// The variable's value (possibly empty), nullopt when it is not set. Not
// always valid text: bytes as they are on Linux, and on Windows an unpaired
// surrogate in its three-byte form (WTF-8).
std::optional<std::string> env_value(std::string_view name);

}  // namespace tc
