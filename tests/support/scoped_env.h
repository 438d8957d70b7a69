// Environment variables changed for one scope and put back after it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace tc::test {

// Remembers the value each variable had before its first change and restores it on destruction.
// The environment belongs to the whole process, so overlapping scopes on one variable must end in
// reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets (or, with nullopt, removes) each variable.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) apply(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) put(name, value);
  }
  // A copy would restore the same variables a second time.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) { apply(name, value); }
  void unset(const std::string& name) { apply(name, std::nullopt); }

 private:
  void apply(const std::string& name, const std::optional<std::string>& value) {
    // Must run before put, and only the first change saves: with X at "a", setting "b" and then
    // "c" still leaves "a" in saved_.
    if (!saved_.count(name)) saved_[name] = get_env(name);
    put(name, value);
  }
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      set_env(name, *value);
    else
      unset_env(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tc::test
