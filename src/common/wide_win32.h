// Text at the Windows system boundary: UTF-8 inside the program, UTF-16 at
// every system call. Names the system gives back may hold a lone surrogate;
// to_wide and from_wide carry it both ways in its WTF-8 form, so that such a
// name still names its file. Included by *_win32.cpp files only.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.h"

namespace tc {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");

inline std::wstring to_wide(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(reinterpret_cast<const wchar_t*>(units.data()), units.size());
}

// System text the program hands back to the system (names, paths, variables).
inline std::string from_wide(std::wstring_view text) {
  std::string out;
  append_wtf8(out, std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
  return out;
}

// System text that is only shown (messages): valid UTF-8, U+FFFD for a lone surrogate.
inline std::string from_wide_lossy(std::wstring_view text) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace tc
