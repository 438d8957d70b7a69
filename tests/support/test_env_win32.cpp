/*
 * Converts names and values between the tests' narrow text and the UTF-16 that the Windows
 * environment calls take; a null value is what removes a variable.
 */
#include <windows.h>

#include "common/wide_win32.h"
#include "support/test_env.h"

namespace tc::test {

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide = to_wide(name);
  DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;  // unset (an empty value needs a buffer of 1)
  std::wstring value(n, L'\0');
  // The first call counts the terminating null, the second does not: "abc" is sized 4, then cut to
  // 3.
  value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), n));
  return from_wide_lossy(value);
}

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str());
}

void unset_env(const std::string& name) { ::SetEnvironmentVariableW(to_wide(name).c_str(), nullptr); }

std::string invalid_env_text() { return "\xed\xa0\x80"; }

}  // namespace tc::test
