// Where the workbench's model gateway is, and the credential to call it with.
#pragma once

#include <string>

#include "common/error.h"
#include "config/config.h"

namespace tc::adapters {

inline constexpr const char* kLlmGatewayBaseUrlEnv = "TESSARYN_OSKEL_LLM_GATEWAY_BASE_URL";

// The override (process environment, then the runtime env map) as the user
// wrote it without its trailing "/", else the server's gateway URL, which
// holds none of the server URL's user information.
[[nodiscard]] Result<std::string> llm_gateway_base_url(const config::ConnectorConfig& config);
// The trimmed device token. A credential: never show it.
[[nodiscard]] Result<std::string> llm_gateway_token(const config::ConnectorConfig& config);

}  // namespace tc::adapters
