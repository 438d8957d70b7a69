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
// Appends the code point's UTF-8 bytes; a surrogate gets its three-byte form
// (WTF-8), so that a file name that holds one can be named again.
void append_utf8(std::string& out, char32_t code_point);
// Appends UTF-16 text as UTF-8, an unpaired surrogate in its own three-byte
// form (WTF-8): Windows names may hold one, and they can be named again.
void append_wtf8(std::string& out, std::u16string_view text);
// UTF-8 to UTF-16 (the system's text on Windows). The three-byte form of a
// lone surrogate (WTF-8, what append_wtf8 writes) gives that surrogate back,
// so a name a listing gave names its file again; any other ill-formed
// sequence becomes U+FFFD, as to_valid_utf8 replaces it.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace tc
