/*
 * Reads runtime settings from the process environment, with a caller's map as the fallback for one
 * of the lookups.
 */
#include "runtime/discovery/env_text.h"

#include "common/env.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace tc::discovery {

std::optional<std::string> env_text(const char* name) { return tc::env_text(name); }

std::optional<std::string> env_setting(const char* name) {
  auto value = env_text(name);
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> runtime_env_value(const std::map<std::string, std::string>& env, const char* name) {
  // A blank process variable does not hide the map: "  " here and " x " there gives "x".
  if (auto v = env_setting(name)) return std::string(trim_unicode(*v));
  auto it = env.find(name);
  if (it != env.end() && !is_blank(it->second)) return std::string(trim_unicode(it->second));
  return std::nullopt;
}

}  // namespace tc::discovery
