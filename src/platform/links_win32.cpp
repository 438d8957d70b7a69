#include <windows.h>

#include "platform/links.h"

namespace tc::platform {

bool is_link(const std::filesystem::path& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  ::FindClose(find);
  // The reparse tag is only meaningful with the attribute set.
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(data.dwReserved0);
}

}  // namespace tc::platform
