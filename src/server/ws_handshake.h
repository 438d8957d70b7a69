// The WebSocket opening handshake as text: the upgrade request the client
// sends, and the verdict on the response head the server sends back (upgraded,
// redirected, or refused with the reason). No socket here; the connection
// writes the one and reads the other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/ws_url.h"

namespace tc::server::ws {

// A longer response head (without its blank line) fails the handshake.
inline constexpr std::size_t kMaxHandshakeResponse = 64 * 1024;

// A new Sec-WebSocket-Key: 16 random bytes in Base64.
std::string new_handshake_key();

// The GET that asks `url` for the upgrade with `key`.
std::string handshake_request(const WsUrl& url, std::string_view key);

// The Sec-WebSocket-Accept a server must answer `key` with.
std::string accept_key_for(std::string_view key);

// The response head up to, not including, its blank line's CR LF: the
// Location of a redirect, nullopt when the server switched protocols, or an
// error that says why the upgrade failed.
[[nodiscard]] Result<std::optional<std::string>> check_handshake_response(std::string_view head,
                                                                          std::string_view key);

}  // namespace tc::server::ws
