#include <windows.h>

#include "common/wide_win32.h"
#include "support/test_env.h"

namespace tc::test {

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide = to_wide(name);
  DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;  // unset (an empty value needs a buffer of 1)
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), n));
  return from_wide_lossy(value);
}

namespace {

// UTF-8 to UTF-16, a surrogate's three-byte form (WTF-8) as that one unit.
std::wstring wide_keeping_surrogates(const std::string& text) {
  std::wstring out;
  std::size_t plain = 0;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]), b1 = static_cast<unsigned char>(text[i + 1]),
               b2 = static_cast<unsigned char>(text[i + 2]);
    if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) continue;
    out += to_wide(std::string_view(text).substr(plain, i - plain));
    out += static_cast<wchar_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    plain = i + 3;
    i += 2;
  }
  return out + to_wide(std::string_view(text).substr(plain));
}

}  // namespace

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(to_wide(name).c_str(), wide_keeping_surrogates(value).c_str());
}

void unset_env(const std::string& name) { ::SetEnvironmentVariableW(to_wide(name).c_str(), nullptr); }

std::string invalid_env_text() { return "\xed\xa0\x80"; }

}  // namespace tc::test
