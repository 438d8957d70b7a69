// Small helpers shared by the server tests.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

namespace tc::test {

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// No proxy of the machine may divert requests meant for the fake.
inline std::map<std::string, std::optional<std::string>> no_proxy_env() {
  return {{"http_proxy", std::nullopt},  {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
          {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},   {"NO_PROXY", std::nullopt},
          {"no_proxy", std::nullopt},    {"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
}

inline std::string header_of(const Json& record, const std::string& lower_name) {
  const auto& h = record.at("headers");
  return h.contains(lower_name) ? h.at(lower_name).get<std::string>() : std::string("<absent>");
}

}  // namespace tc::test
