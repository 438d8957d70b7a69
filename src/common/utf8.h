// UTF-8 checks and repair for text that comes from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tc {

bool is_valid_utf8(std::string_view text);
// Replaces every ill-formed sequence by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Characters (Unicode scalar values) of UTF-8 text: the bytes that do not continue one.
std::size_t count_chars(std::string_view text);

}  // namespace tc
