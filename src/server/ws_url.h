// The WebSocket client's URLs: "ws://" and "wss://" parsed into what the
// connection needs, and the Location of a handshake redirect read against
// the URL that answered. Pure text work, shared by every transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tc::server::ws {

// A parsed "ws://" or "wss://" URL.
struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  // "host" or "host:port" (when the port is not the scheme's default).
  std::string host_header() const;
};

// Only the lower-case schemes "ws://" and "wss://" are accepted (what
// websocket_form makes). User information is dropped. Errors never repeat the
// URL (it may carry a credential).
[[nodiscard]] Result<WsUrl> parse_ws_url(std::string_view url);
// The "ws://" or "wss://" form of a ws, wss, http or https URL (the scheme in
// any case); none for another scheme or a text that names no host after it.
std::optional<std::string> websocket_form(std::string_view url);
// The URL a handshake redirect leads to: absolute (ws, wss, http, https),
// scheme-relative ("//host/..."), absolute path or relative path.
[[nodiscard]] Result<WsUrl> resolve_redirect(const WsUrl& base, std::string_view location);

// An IPv4 or IPv6 address rather than a name: TLS checks it against the
// certificate's addresses and sends no server name for it.
bool is_ip_literal(const std::string& host);

}  // namespace tc::server::ws
