#include "runtime/discovery/env_text.h"

#include <cstdlib>

#include "common/unicode.h"
#include "common/utf8.h"

namespace tc {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_setting(const char* name) {
  auto value = env_text(name);
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace tc
