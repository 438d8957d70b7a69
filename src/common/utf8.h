// UTF-8 checks and repair for text that comes from outside.
#pragma once

#include <string>
#include <string_view>

namespace tc {

bool is_valid_utf8(std::string_view text);
// Replaces every ill-formed sequence by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace tc
