#include "platform/network.h"

#include <winsock2.h>

namespace tc::platform {

Result<void> start_networking() {
  static const int failed = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup gives its error back rather than through WSAGetLastError.
  if (failed != 0) return fail(system_os_error(static_cast<unsigned long>(failed)).context("failed to start Winsock"));
  return {};
}

}  // namespace tc::platform
