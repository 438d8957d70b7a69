#include <gtest/gtest.h>

#include "common/json.h"
#include "http_stub.h"
#include "runtime/adapters/model_settings.h"
#include "support/runtime_sandbox.h"

namespace tc {
using namespace tc::adapters;
namespace {

using test::HttpStub;
using test::RuntimeSandbox;

TEST(ModelSettings, EnvValueLooksAtTheProcessThenTheMap) {
  RuntimeSandbox box;
  std::map<std::string, std::string> env{{"TC_T_SETTING", " from-map "}, {"TC_T_BLANK", "  "}};
  EXPECT_EQ(discovery::runtime_env_value(env, "TC_T_SETTING"), "from-map");
  box.env.set("TC_T_SETTING", "  ");
  EXPECT_EQ(discovery::runtime_env_value(env, "TC_T_SETTING"), "from-map");
  box.env.set("TC_T_SETTING", " from-process ");
  EXPECT_EQ(discovery::runtime_env_value(env, "TC_T_SETTING"), "from-process");
  EXPECT_EQ(discovery::runtime_env_value(env, "TC_T_BLANK"), std::nullopt);
  // Names are matched as the system matches them: exactly on Linux, without
  // regard to letter case on Windows.
  EXPECT_EQ(discovery::runtime_env_value(env, "tc_t_setting"),
            platform::platform_name() == "windows" ? std::optional<std::string>("from-process") : std::nullopt);
}

TEST(ModelSettings, DeepseekLlmMode) {
  RuntimeSandbox box;
  EXPECT_EQ(deepseek_llm_mode({}), "oskel-gateway");
  EXPECT_TRUE(uses_llm_gateway({}));
  std::pair<const char*, bool> cases[] = {
      {" OSKEL ", true},     {"Direct", true},       {"GATEWAY", true},     {"oskel_gateway", true},
      {"local-proxy", false}, {"oskel gateway", false}, {"proxy", false},
  };
  for (auto [mode, gateway] : cases) {
    box.env.set(kDeepseekLlmModeEnv, mode);
    EXPECT_EQ(uses_llm_gateway({}), gateway) << mode;
  }
  box.env.set(kDeepseekLlmModeEnv, "  ");
  EXPECT_EQ(deepseek_llm_mode({{kDeepseekLlmModeEnv, "Local_Proxy"}}), "local-proxy");
  box.env.set(kDeepseekLlmModeEnv, "direct");
  EXPECT_EQ(deepseek_llm_mode({{kDeepseekLlmModeEnv, "local-proxy"}}), "direct");
}

TEST(ModelSettings, FirstModelId) {
  std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"data":[{"id":" m1 "},{"id":"m2"}]})", "m1"},
      {R"({"data":[{"name":"x"},{"id":"m2"}]})", std::nullopt},
      {R"({"data":[{"id":"  "}]})", std::nullopt},
      {R"({"data":[{"id":5}]})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":{"id":"m"}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(first_model_id(*parse_json(text)), id) << text;
}

TEST(ModelSettings, ClaudeBaseUrl) {
  RuntimeSandbox box;
  std::pair<const char*, const char*> cases[] = {
      {"https://h/api/v1/", "https://h/api"},
      {"https://h/api/V1", "https://h/api/V1"},
      {"https://h/v1/v1", "https://h/v1"},
      {"https://h/x//v1", "https://h/x/"},
  };
  for (auto [value, base] : cases) {
    box.env.set("ANTHROPIC_BASE_URL", value);
    EXPECT_EQ(claude_base_url({}).value(), base) << value;
  }
  box.env.unset("ANTHROPIC_BASE_URL");
  config::ConnectorConfig config;
  config.runtime.env = {{"CLAUDE_BASE_URL", "https://third"}, {"CLAUDE_CODE_BASE_URL", "https://second/"}};
  EXPECT_EQ(claude_base_url(config).value(), "https://second");
  config.runtime.env.clear();
  EXPECT_EQ(claude_base_url(config).error().full(), "connector has no server_url for Oskel LLM Gateway");
  config.server_url = "https://srv/";
  EXPECT_EQ(claude_base_url(config).value(), "https://srv/api/coding/llm-gateway");
}

TEST(ModelSettings, DeviceTokenIsTheKeyOnlyForTheGateway) {
  RuntimeSandbox box;
  config::ConnectorConfig config;
  config.server_url = "https://srv";
  config.token = " device-token ";
  EXPECT_EQ(claude_api_key(config).value(), "device-token");
  // The same gateway named by hand still gets the token.
  config.runtime.env["ANTHROPIC_BASE_URL"] = "https://srv/api/coding/llm-gateway/v1/";
  EXPECT_EQ(claude_api_key(config).value(), "device-token");
  // Another host never does.
  config.runtime.env["ANTHROPIC_BASE_URL"] = "https://other.example";
  auto key = claude_api_key(config);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().full().find("device-token"), std::string::npos);
  config.runtime.env["CLAUDE_API_KEY"] = "user-key";
  EXPECT_EQ(claude_api_key(config).value(), "user-key");
  box.env.set("ANTHROPIC_API_KEY", "process-key");
  EXPECT_EQ(claude_api_key(config).value(), "process-key");

  box.env.unset("ANTHROPIC_API_KEY");
  config::ConnectorConfig no_token;
  no_token.server_url = "https://srv";
  EXPECT_EQ(claude_api_key(no_token).error().full(), "connector has no token for Oskel LLM Gateway");
}

TEST(ModelSettings, ClaudeModelFromSettings) {
  RuntimeSandbox box;
  config::ConnectorConfig config;
  config.runtime_model = " stored ";
  config.runtime.env = {{"CLAUDE_CODE_MODEL", "map-code-model"}};
  EXPECT_EQ(claude_model(config), "map-code-model");
  box.env.set("CLAUDE_CODE_MODEL", "process-code-model");
  config.runtime.env["ANTHROPIC_MODEL"] = "map-anthropic";  // each name in both places before the next
  EXPECT_EQ(claude_model(config), "map-anthropic");
  config.runtime.env.clear();
  box.env.unset("CLAUDE_CODE_MODEL");
  EXPECT_EQ(claude_model(config), "stored");
  config.runtime.env["TESSARYN_CONNECTOR_RUNTIME_MODEL"] = "ignored in the map";
  EXPECT_EQ(claude_model(config), "stored");
  box.env.set("TESSARYN_CONNECTOR_RUNTIME_MODEL", " spaced ");
  EXPECT_EQ(claude_model(config), " spaced ");
  box.env.unset("TESSARYN_CONNECTOR_RUNTIME_MODEL");
  config.runtime_model.reset();
  EXPECT_EQ(claude_model(config), "claude-sonnet-4-5");  // no server, no request
}

TEST(ModelSettings, ClaudeModelAsksTheGatewayWithTheKey) {
  RuntimeSandbox box;
  HttpStub gateway(200, R"({"data":[{"id":" gw-model "}]})");
  config::ConnectorConfig config;
  config.server_url = gateway.base() + "/";
  config.token = "tok-123";
  EXPECT_EQ(claude_model(config), "gw-model");
  auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /api/coding/llm-gateway/v1/models HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("Authorization: Bearer tok-123\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("x-api-key: tok-123\r\n"), std::string::npos);
}

TEST(ModelSettings, ClaudeModelFallsBackWhenTheGatewayRefuses) {
  RuntimeSandbox box;
  for (auto [status, body] : {std::pair{401, R"({"data":[{"id":"m"}]})"}, std::pair{200, "not json"},
                              std::pair{200, R"({"data":[{"x":1},{"id":"later"}]})"}}) {
    HttpStub gateway(status, body);
    config::ConnectorConfig config;
    config.server_url = gateway.base();
    config.token = "tok";
    EXPECT_EQ(claude_model(config), "claude-sonnet-4-5") << status << body;
    EXPECT_EQ(gateway.requests().size(), 1u);
  }
}

TEST(ModelSettings, ForeignBaseUrlWithoutKeyIsNotAsked) {
  RuntimeSandbox box;
  HttpStub other(200, R"({"data":[{"id":"m"}]})");
  config::ConnectorConfig config;
  config.server_url = "https://srv";
  config.token = "tok";
  config.runtime.env["ANTHROPIC_BASE_URL"] = other.base();
  EXPECT_EQ(claude_model(config), "claude-sonnet-4-5");
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace tc
