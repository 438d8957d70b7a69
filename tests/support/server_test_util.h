// Small helpers of the tests that call the fake workbench over HTTP
// (tests/server, the commands of tests/app).
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "server/http_client.h"
#include "support/scoped_env.h"

namespace tc::test {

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

// A JSON POST with a bearer token ("secret-token"), as the REST calls send.
inline server::HttpRequest token_post(const std::string& url, std::string body = "{}") {
  server::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Authorization", "Bearer secret-token"}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace tc::test
