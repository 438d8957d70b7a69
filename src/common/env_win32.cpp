#include <windows.h>

#include "common/env.h"
#include "common/wide_win32.h"

namespace tc {
namespace {

std::optional<std::wstring> wide_env(std::string_view name) {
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
      value.resize(got);
      return value;
    }
    value.resize(got);  // it grew in between
  }
}

}  // namespace

std::optional<std::string> env_value(std::string_view name) {
  std::optional<std::wstring> value = wide_env(name);
  if (!value) return std::nullopt;
  return from_wide(*value);
}

std::optional<std::string> env_text(std::string_view name) {
  std::optional<std::wstring> value = wide_env(name);
  if (!value) return std::nullopt;
  // An unpaired surrogate keeps its WTF-8 form here, which is no UTF-8.
  std::string text = from_wide(*value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace tc
