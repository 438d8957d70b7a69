// The process environment as UTF-8 text. On Windows it is read through the
// wide API: the C runtime's getenv gives the ANSI code page there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tc {

// The variable's value (possibly empty), nullopt when it is not set. As the
// system has it: bytes on Linux, UTF-8 on Windows with a lone surrogate in
// its WTF-8 form, so a folder named in PATH or USERPROFILE is found again.
std::optional<std::string> env_value(std::string_view name);

// The value only when it is valid Unicode (UTF-8 on Linux, UTF-16 on
// Windows); nullopt when it is not set or is not.
std::optional<std::string> env_text(std::string_view name);

}  // namespace tc
