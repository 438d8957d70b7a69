// A WebSocket URL is read here by hand rather than by a URL library: only the
// two lower-case schemes count, user information before "@" is dropped (it
// may carry a credential and is never sent), and the request target is kept
// as the request line needs it, with bytes that would break that line
// percent-encoded. Redirects follow the same rules; "http" and "https"
// Locations map onto "ws" and "wss", as servers send them, through the one
// mapping the server's URL takes too, which reads a scheme in any case.
#include "server/ws_url.h"

#include <cctype>

#include "common/unicode.h"
#include "platform/network.h"
#include "server/http_client_rules.h"
#include "server/server_url.h"

namespace tc::server::ws {
namespace {

// Request targets go into the request line as they are, so bytes that would
// break it are percent-encoded.
std::string encode_target(std::string_view target) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7F) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string target_from_tail(std::string_view tail) {
  std::size_t hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string target;
  if (tail.empty() || tail.front() == '?') target = "/";
  target += tail;
  return encode_target(target);
}

// The scheme an absolute URL begins with: a letter, then letters, digits,
// "+", "-" or ".", then ":".
std::optional<std::string_view> url_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return url.substr(0, colon);
}

// "ws" for ws and http, "wss" for wss and https, in any case.
std::optional<std::string_view> ws_scheme_for(std::string_view scheme) {
  if (ascii_lower_equals(scheme, "ws") || ascii_lower_equals(scheme, "http")) return "ws";
  if (ascii_lower_equals(scheme, "wss") || ascii_lower_equals(scheme, "https")) return "wss";
  return std::nullopt;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '@' || c == '[' || c == ']') return false;
  return true;
}

}  // namespace

bool is_ip_literal(const std::string& host) {
  return platform::is_ipv4_literal(host) || platform::is_ipv6_literal(host);
}

std::string WsUrl::host_header() const {
  // Appended piece by piece: g++ 12 at -O3 takes "[" + host for an
  // overlapping copy (a false -Wrestrict).
  std::string h;
  if (host.find(':') != std::string::npos) {
    h += '[';
    h += host;
    h += ']';
  } else {
    h = host;
  }
  if (port != (tls ? 443 : 80)) {
    h += ':';
    h += std::to_string(port);
  }
  return h;
}

std::optional<std::string> websocket_form(std::string_view url) {
  auto scheme = url_scheme(url);
  if (!scheme) return std::nullopt;
  auto ws = ws_scheme_for(*scheme);
  std::string_view after = url.substr(scheme->size() + 1);
  if (!ws || !after.starts_with("//")) return std::nullopt;
  return std::string(*ws) + ":" + std::string(after);
}

Result<WsUrl> parse_ws_url(std::string_view url_text) {
  WsUrl u;
  u.tls = url_text.starts_with("wss://");
  if (!u.tls && !url_text.starts_with("ws://")) return fail("websocket URL must begin with ws:// or wss://");
  const std::string url = without_user_info(url_text);
  std::string_view rest = std::string_view(url).substr(u.tls ? 6 : 5);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  std::string_view host, port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid websocket URL: unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid websocket URL: bad port");
      has_port = true;
      port_text = after.substr(1);
    }
    if (!platform::is_ipv6_literal(std::string(host))) return fail("invalid websocket URL: bad IPv6 address");
  } else {
    std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (!valid_host(host)) return fail("invalid websocket URL: missing or bad host");
  }
  u.host = std::string(host);
  u.port = u.tls ? 443 : 80;
  if (has_port && !port_text.empty()) {
    unsigned long port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port > 65535) return fail("invalid websocket URL: bad port");
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return fail("invalid websocket URL: bad port");
    u.port = static_cast<std::uint16_t>(port);
  }
  u.target = target_from_tail(tail);
  return u;
}

Result<WsUrl> resolve_redirect(const WsUrl& base, std::string_view location) {
  std::string_view loc = trim_http_space(location);
  if (loc.empty()) return fail("websocket redirect without a Location");
  if (auto scheme = url_scheme(loc)) {
    if (!loc.substr(scheme->size() + 1).starts_with("//")) return fail("unsupported websocket redirect target");
    if (auto ws = websocket_form(loc)) return parse_ws_url(*ws);
    // Printable already: a scheme is letters, digits and "+-.".
    return fail("unsupported websocket redirect scheme: " + ascii_lower(*scheme).substr(0, 20));
  }
  if (loc.starts_with("//")) return parse_ws_url((base.tls ? "wss:" : "ws:") + std::string(loc));
  WsUrl u = base;
  std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (loc.front() == '/') {
    u.target = target_from_tail(loc);
  } else if (loc.front() == '?') {
    u.target = target_from_tail(std::string(base_path) + std::string(loc));
  } else {
    std::string dir(base_path.substr(0, base_path.rfind('/') + 1));
    u.target = target_from_tail(dir + std::string(loc));
  }
  return u;
}

}  // namespace tc::server::ws
