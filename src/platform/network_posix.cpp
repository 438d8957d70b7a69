/*
 * Lets inet_pton judge address text; starting always succeeds.
 */
#include "platform/network.h"

#include <arpa/inet.h>

namespace tc::platform {

Result<void> start_networking() { return {}; }

bool is_ipv4_literal(const std::string& text) {
  unsigned char buf[4];
  // The result is 1 only for a valid address; the parsed bytes are dropped.
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1;
}

bool is_ipv6_literal(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace tc::platform
