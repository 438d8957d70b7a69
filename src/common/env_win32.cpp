#include <windows.h>

#include "common/env.h"
#include "common/wide_win32.h"

namespace tc {

std::optional<std::string> env_value(std::string_view name) {
  const std::wstring wide = to_wide(name);
  // The size with the terminator; an empty value needs 1 and an unset one gives 0.
  DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD got = ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (got < value.size()) {
      // An unpaired surrogate stays visible (WTF-8), so that a value that is
      // not valid text reads as such, as Linux gives such bytes as they are.
      std::string text;
      append_wtf8(text, std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), got));
      return text;
    }
    value.resize(got);  // it grew in between
  }
}

}  // namespace tc
