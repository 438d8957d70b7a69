// The system's own messages as the failure rules read them: one line, in
// English, with the code.
#include <gtest/gtest.h>
#include <windows.h>

#include "common/error.h"

namespace tc {
namespace {

TEST(SystemErrorWin32, EnglishMessageWithItsCode) {
  // Wine's message table has texts of its own; Windows' are the ones the
  // failure rules match ("cannot find", "access is denied").
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  const struct {
    DWORD code;
    const char* windows;
    const char* wine;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified. (os error 2)", "File not found. (os error 2)"},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified. (os error 3)", "Path not found. (os error 3)"},
      {ERROR_ACCESS_DENIED, "Access is denied. (os error 5)", "Access denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    const char* want = wine ? c.wine : c.windows;
    EXPECT_EQ(system_os_error(c.code).full(), want);
    ::SetLastError(c.code);
    EXPECT_EQ(last_os_error().full(), want);
  }
}

}  // namespace
}  // namespace tc
