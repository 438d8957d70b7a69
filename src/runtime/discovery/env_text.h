// Environment variables read as text for the runtime settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/unicode.h"

namespace tc {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// The value as read when it is set, valid UTF-8 and not blank.
std::optional<std::string> env_setting(const char* name);

}  // namespace tc
