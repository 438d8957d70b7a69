// Unicode white space and ASCII case rules for settings and journal text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tc {

// The code point that starts at byte `i`, advancing `i` past it; an
// ill-formed byte gives U+FFFD and advances by one.
char32_t decode_utf8_at(std::string_view text, std::size_t& i);
// The characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// `text` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);
// The words between runs of Unicode white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// Empty after trimming.
bool is_blank(std::string_view text);
// Only the letters A-Z (or a-z) change; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// ascii_lower(text) == lower (and starts_with, ends_with) for a lower-case
// `lower`, without the copy.
bool ascii_lower_equals(std::string_view text, std::string_view lower);
bool ascii_lower_starts_with(std::string_view text, std::string_view lower);
bool ascii_lower_ends_with(std::string_view text, std::string_view lower);

}  // namespace tc
