/*
 * Starts Winsock on first use and lets inet_pton judge address text.
 */
#include "platform/network.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tc::platform {

Result<void> start_networking() {
  // A local static is initialised once even when threads race to it, so WSAStartup runs a single
  // time and its result, good or bad, serves every later call.
  static const int failed = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup gives its error back rather than through WSAGetLastError.
  if (failed != 0) return fail(system_os_error(static_cast<unsigned long>(failed)).context("failed to start Winsock"));
  return {};
}

bool is_ipv4_literal(const std::string& text) {
  IN_ADDR buf;
  return ::inet_pton(AF_INET, text.c_str(), &buf) == 1;
}

bool is_ipv6_literal(const std::string& text) {
  IN6_ADDR buf;
  return ::inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

}  // namespace tc::platform
