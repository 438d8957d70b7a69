/*
 * Finds the model gateway's address and token from the connector's settings.
 */
#include "runtime/adapters/gateway.h"

#include "common/text.h"
#include "runtime/discovery/env_text.h"
#include "server/server_url.h"

namespace tc::adapters {
Result<std::string> llm_gateway_base_url(const config::ConnectorConfig& config) {
  // An override wins outright: the server URL is then not consulted.
  if (auto value = discovery::runtime_env_value(config.runtime.env, kLlmGatewayBaseUrlEnv))
    return std::string(strip_trailing_slashes(*value));
  return server::llm_gateway_base_url(config.server_url);
}

Result<std::string> llm_gateway_token(const config::ConnectorConfig& config) {
  // A blank token counts as none, so callers get an error instead of an empty credential.
  if (!config.token || is_blank(*config.token)) return fail("connector has no token for Oskel LLM Gateway");
  return std::string(trim_unicode(*config.token));
}

}  // namespace tc::adapters
