// Environment variables changed for one scope and put back after it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tc::test {

// The variable's value now, or nullopt when it is not set.
std::optional<std::string> get_process_env(const std::string& name);
// Sets the variable, or removes it for nullopt, for this process and its children.
void set_process_env(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets (or, with nullopt, removes) each variable.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) apply(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set_process_env(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) { apply(name, value); }
  void unset(const std::string& name) { apply(name, std::nullopt); }

 private:
  void apply(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) saved_[name] = get_process_env(name);
    set_process_env(name, value);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tc::test
