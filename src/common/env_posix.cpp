/*
 * Reads environment variables through getenv; the text form treats a value that is not UTF-8 like
 * an unset one.
 */
#include <cstdlib>
#include <string>

#include "common/env.h"
#include "common/utf8.h"

namespace tc {

std::optional<std::string> env_value(std::string_view name) {
  // The copy adds the terminating null that a string_view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(std::string_view name) {
  std::optional<std::string> value = env_value(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tc
