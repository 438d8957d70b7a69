// Text at the Windows system boundary: UTF-8 inside the program, UTF-16 at
// every system call. Included by *_win32.cpp files only.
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

inline std::string from_wide_lossy(std::wstring_view text) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace tc
