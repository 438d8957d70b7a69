// The connector's JSON requests to the workbench server outside the WebSocket.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json_fwd.h"
#include "server/http_client.h"

namespace tc::server {

// POSTs `body` as compact JSON with "Authorization: Bearer {token}".
// Any 2xx is success and the reply is not read. Errors name the URL with its
// credentials redacted: "failed to POST {}" over the client's error, or
// "POST {} failed with {status}: {body text}".
[[nodiscard]] Result<void> post_json_with_token(HttpClient& client, const std::string& token, const std::string& url,
                                  const Json& body);

// The unauthenticated pairing request body.
Json build_pairing_body(const std::string& pairing_code, const std::string& device_id, const std::string& label);

// Exchanges a pairing code for the device token at
// "{server_url}/api/coding/connector/pairing-code/exchange". The token is
// returned exactly as the server sent it.
[[nodiscard]] Result<std::string> exchange_pairing_code(const std::string& server_url, const std::string& pairing_code,
                                          const std::string& device_id, const std::string& label);
// The same over a client the caller made (tests set a shorter time-out).
[[nodiscard]] Result<std::string> exchange_pairing_code(HttpClient& client, const std::string& server_url,
                                          const std::string& pairing_code, const std::string& device_id,
                                          const std::string& label);

// Parses JSON text; the error reads "{message} at line {L} column {C}".
[[nodiscard]] Result<Json> parse_json_text(std::string_view text);

}  // namespace tc::server
