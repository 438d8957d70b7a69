/*
 * Reads and changes the process environment through the C library; a variable set to empty text
 * reads back as empty text, not as nullopt.
 */
#include <cstdlib>

#include "support/test_env.h"

namespace tc::test {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::string invalid_env_text() { return "\xff\xfe"; }

}  // namespace tc::test
