#include "runtime/adapters/gateway.h"

#include "common/text.h"
#include "runtime/discovery/env_text.h"

namespace tc::adapters {
Result<std::string> llm_gateway_base_url(const config::ConnectorConfig& config) {
  if (auto value = discovery::runtime_env_value(config.runtime.env, kLlmGatewayBaseUrlEnv))
    return std::string(strip_trailing_slashes(*value));
  if (!config.server_url || is_blank(*config.server_url))
    return fail("connector has no server_url for Oskel LLM Gateway");
  return std::string(strip_trailing_slashes(trim_unicode(*config.server_url))) + "/api/coding/llm-gateway/v1";
}

Result<std::string> llm_gateway_token(const config::ConnectorConfig& config) {
  if (!config.token || is_blank(*config.token)) return fail("connector has no token for Oskel LLM Gateway");
  return std::string(trim_unicode(*config.token));
}

}  // namespace tc::adapters
