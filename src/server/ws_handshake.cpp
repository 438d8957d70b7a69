// The client offers no subprotocol and no extension, so a 101 answer is
// accepted only with Upgrade: websocket, a Connection list that holds
// "upgrade", the Accept value its key asks for, and no extension chosen.
// Header names are matched without case, repeated headers are joined as one
// list, and what the server writes into an error (its reason phrase) is cut
// short and made printable before it is shown.
#include "server/ws_handshake.h"

#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "server/http_client_rules.h"

namespace tc::server::ws {
namespace {

// Holds the parsed status line and headers. parse_http_response lower-cases the names as it stores
// them, so `header` can compare them exactly and must be given a lower-case name.
struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  // Returns nullopt only when the header is absent; one present with an empty value gives an empty
  // string. Connection sent twice, as "keep-alive" and "Upgrade", gives "keep-alive, Upgrade".
  std::optional<std::string> header(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k != name) continue;
      if (out) *out += ", " + v;
      else out = v;
    }
    return out;
  }
};

std::optional<HttpResponse> parse_http_response(std::string_view text) {
  HttpResponse res;
  std::size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  std::size_t sp = line.find(' ');
  // Three characters must follow the space. "HTTP/1.1 101" just passes: the space is at 8 and the
  // size is 12, and the reason stays empty.
  if (sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
  std::string_view code = line.substr(sp + 1, 3);
  for (char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  res.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (line.size() > sp + 4) res.reason = std::string(trim_http_space(line.substr(sp + 5)));
  // A head without any CR LF is a status line alone, so the header loop does not run.
  std::size_t pos = eol == std::string_view::npos ? text.size() : eol + 2;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view h = text.substr(pos, end - pos);
    // After a last line without CR LF this lands past the end of the text, which the loop
    // condition allows for.
    pos = end + 2;
    if (h.empty()) break;
    std::size_t colon = h.find(':');
    // A line without a colon is skipped; it does not fail the whole response.
    if (colon == std::string_view::npos) continue;
    res.headers.emplace_back(ascii_lower(trim_http_space(h.substr(0, colon))),
                             std::string(trim_http_space(h.substr(colon + 1))));
  }
  return res;
}

// Compares whole list items, so "upgrade" is found in "keep-alive, Upgrade" but not in
// "upgrade-insecure". Only the value is lower-cased here; `token` must be already.
bool header_has_token(const std::string& value, std::string_view token) {
  std::string v = ascii_lower(value);
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t comma = v.find(',', pos);
    if (comma == std::string::npos) comma = v.size();
    if (trim_http_space(std::string_view(v).substr(pos, comma - pos)) == token) return true;
    pos = comma + 1;
  }
  return false;
}

// The limit counts bytes and may cut a character in half, so the UTF-8 conversion has to come
// after the cut.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out = to_valid_utf8(text.substr(0, limit));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

}  // namespace

// The 16 bytes encode to 24 characters. The caller keeps the key, because check_handshake_response
// needs the same one.
std::string new_handshake_key() {
  unsigned char nonce[16];
  random_bytes(nonce, sizeof nonce);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
}

std::string handshake_request(const WsUrl& url, std::string_view key) {
  return "GET " + url.target + " HTTP/1.1\r\nHost: " + url.host_header() +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key) +
         "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: tessaryn-connector\r\n\r\n";
}

// Hashes the key's Base64 text as it was sent, not the bytes it decodes to, followed by the fixed
// GUID of RFC 6455.
std::string accept_key_for(std::string_view key) {
  return base64_encode(sha1_bytes(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

Result<std::optional<std::string>> check_handshake_response(std::string_view head, std::string_view key) {
  auto res = parse_http_response(head);
  if (!res) return fail("websocket handshake failed: the server's reply is not HTTP");
  if (res->status == 101) {
    auto upgrade = res->header("upgrade");
    auto connection = res->header("connection");
    auto accept = res->header("sec-websocket-accept");
    if (!upgrade || ascii_lower(*upgrade) != "websocket")
      return fail("websocket handshake failed: missing Upgrade: websocket");
    if (!connection || !header_has_token(*connection, "upgrade"))
      return fail("websocket handshake failed: missing Connection: Upgrade");
    // Compared exactly, since case matters in Base64. A repeated Accept header is joined with a
    // comma and so fails too.
    if (!accept || *accept != accept_key_for(key))
      return fail("websocket handshake failed: wrong Sec-WebSocket-Accept");
    // Its presence alone is enough to fail, even with an empty value.
    if (res->header("sec-websocket-extensions"))
      return fail("websocket handshake failed: the server chose an extension that was not offered");
    return std::optional<std::string>{};
  }
  int s = res->status;
  // A redirect without a Location falls through to the refusal error below.
  if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
    if (auto location = res->header("location")) return std::optional<std::string>(*location);
  }
  std::string text = "websocket upgrade refused: HTTP " + std::to_string(s);
  if (!res->reason.empty()) {
    // Appended, not added: g++ 12 at -O3 takes " " + reason for an
    // overlapping copy (a false -Wrestrict).
    text += ' ';
    text += printable(res->reason, 200);
  }
  return fail(text);
}

}  // namespace tc::server::ws
