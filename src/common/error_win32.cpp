#include <windows.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/wide_win32.h"

namespace tc {

Error os_error(int err) {
  char buf[256];
  if (::strerror_s(buf, sizeof buf, err) != 0) buf[0] = '\0';
  return Error(std::string(buf) + " (os error " + std::to_string(err) + ")");
}

Error system_os_error(unsigned long code) {
  wchar_t* text = nullptr;
  // English first, so that the failure rules that read the words match on
  // any system; the system's own language when English is not installed.
  DWORD n = 0;
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n != 0) break;
  }
  std::string message;
  if (n != 0 && text) {
    message = from_wide_lossy(std::wstring_view(text, n));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
      message.pop_back();
  }
  if (text) ::LocalFree(text);
  if (message.empty()) message = "unknown error";
  return Error(message + " (os error " + std::to_string(code) + ")");
}

Error last_os_error() { return system_os_error(::GetLastError()); }

}  // namespace tc
