// Text rules shared by the runtime settings: Unicode trimming, ASCII case
// folding and reading environment variables as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tc {

// The code point that starts at byte `i`, advancing `i` past it; an
// ill-formed byte gives U+FFFD and advances by one.
char32_t decode_utf8_at(std::string_view text, std::size_t& i);
// The characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// `text` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);
// Empty after trimming.
bool is_blank(std::string_view text);
// Only the letters A-Z (or a-z) change; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// The value as read when it is set, valid UTF-8 and not blank.
std::optional<std::string> env_setting(const char* name);

}  // namespace tc
