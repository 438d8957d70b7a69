// Environment variables read as text for the runtime settings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/unicode.h"

namespace tc::discovery {

// The variable's value when it is set and valid Unicode (common/env.h).
std::optional<std::string> env_text(const char* name);
// The value as read when it is set, valid UTF-8 and not blank.
std::optional<std::string> env_setting(const char* name);

// The process variable when set, valid UTF-8 and not blank, else the env map
// entry of exactly that name when not blank; trimmed either way.
std::optional<std::string> runtime_env_value(const std::map<std::string, std::string>& env, const char* name);

}  // namespace tc::discovery
