#include <gtest/gtest.h>

#include "runtime/adapters/gateway.h"
#include "support/scoped_env.h"

namespace tc {
using namespace tc::adapters;
namespace {

config::ConnectorConfig default_config_with_token(const std::string& token) {
  config::ConnectorConfig config;
  config.token = token;
  return config;
}

TEST(LlmGateway, BaseUrlFromTheServerUrl) {
  test::ScopedEnv env;
  env.unset(kLlmGatewayBaseUrlEnv);
  std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"https://srv", "https://srv/api/coding/llm-gateway/v1"},
      {"https://srv///", "https://srv/api/coding/llm-gateway/v1"},
      {"  https://srv/ \t", "https://srv/api/coding/llm-gateway/v1"},
      {"///", "/api/coding/llm-gateway/v1"},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [server, url] : cases) {
    config::ConnectorConfig config;
    config.server_url = server;
    auto r = llm_gateway_base_url(config);
    if (url) {
      EXPECT_EQ(r.value(), *url);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), "connector has no server_url for Oskel LLM Gateway");
    }
  }
}

TEST(LlmGateway, OverrideNamesTheWholeBase) {
  test::ScopedEnv env;
  env.unset(kLlmGatewayBaseUrlEnv);
  config::ConnectorConfig config;
  config.server_url = "https://srv";
  config.runtime.env[kLlmGatewayBaseUrlEnv] = " https://map/v1/ ";
  EXPECT_EQ(llm_gateway_base_url(config).value(), "https://map/v1");
  env.set(kLlmGatewayBaseUrlEnv, "  ");
  EXPECT_EQ(llm_gateway_base_url(config).value(), "https://map/v1");
  env.set(kLlmGatewayBaseUrlEnv, "https://proc//");
  EXPECT_EQ(llm_gateway_base_url(config).value(), "https://proc");
  env.set(kLlmGatewayBaseUrlEnv, "///");
  EXPECT_EQ(llm_gateway_base_url(config).value(), "");
  // The server's user information is not the runtime's; the override is the user's own.
  env.set(kLlmGatewayBaseUrlEnv, "https://u:p@proc/v1/");
  EXPECT_EQ(llm_gateway_base_url(config).value(), "https://u:p@proc/v1");
  env.unset(kLlmGatewayBaseUrlEnv);
  config.runtime.env.clear();
  config.server_url = "http://user:pass@srv:81/";
  EXPECT_EQ(llm_gateway_base_url(config).value(), "http://srv:81/api/coding/llm-gateway/v1");
}

TEST(LlmGateway, Token) {
  config::ConnectorConfig config = default_config_with_token(" tok ");
  EXPECT_EQ(llm_gateway_token(config).value(), "tok");
  config = default_config_with_token("  ");
  EXPECT_EQ(llm_gateway_token(config).error().full(), "connector has no token for Oskel LLM Gateway");
  EXPECT_EQ(llm_gateway_token(config::ConnectorConfig{}).error().full(), "connector has no token for Oskel LLM Gateway");
}

}  // namespace
}  // namespace tc
