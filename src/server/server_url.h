// The workbench server's URLs, all made here from the stored `server_url`:
// the REST calls', the connector's WebSocket and the model gateway's base.
// The stored text is read one way for all of them (white space at both ends
// and every trailing "/" taken off), and a scheme is read in any case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace tc::server {

inline constexpr std::string_view kConnectorWsPath = "/api/coding/ws/connector";
inline constexpr std::string_view kLlmGatewayPath = "/api/coding/llm-gateway/v1";

// `server_url` without white space at both ends and without trailing "/".
std::string server_base(std::string_view server_url);

// A call to the server needs both: "connector is not paired; ..." without a
// server URL, "connector has no token; ..." without a token. Only absence
// counts; an empty text passes.
[[nodiscard]] Result<void> check_paired(const config::ConnectorConfig& config);

// `path` ("/api/...") on the server.
std::string rest_url(std::string_view server_url, std::string_view path);

// "{base}/api/coding/ws/connector?device_id={}&token={}[&label={}]", an http
// or https base (in any case) as "ws://" or "wss://". Needs the server URL
// and the token: check_paired comes first.
std::string connector_ws_url(const config::ConnectorConfig& config);
// The WebSocket URL as messages show it: user information and token hidden.
std::string shown_ws_url(std::string_view url);

// "{base}/api/coding/llm-gateway/v1" without user information, which is no
// runtime's to hold; "connector has no server_url for Oskel LLM Gateway"
// when there is no server URL or it is blank.
[[nodiscard]] Result<std::string> llm_gateway_base_url(const std::optional<std::string>& server_url);

// The URL without what precedes the last "@" of its authority (the text
// after "://" up to the first "/", "?" or "#"), as a client reads it: a
// password holding a raw "@" goes whole.
std::string without_user_info(std::string_view url);

}  // namespace tc::server
