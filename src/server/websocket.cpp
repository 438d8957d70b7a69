// How the client works: one non-blocking socket (OpenSSL on top for wss://),
// driven by poll with a deadline, so that every call has a time limit. Bytes
// read go into one input buffer; take_buffered() cuts whole frames out of it
// (joining fragmented messages, refusing masked or malformed frames) and
// fill() waits for more bytes or for the waker's eventfd, which is how a
// message queued by another thread ends a pending read at once. Every frame
// sent is masked with bytes from a random pool and written whole before the
// call returns. Once the stream broke, every later call fails with the same
// error: a half-read frame cannot be resumed.
#include "server/websocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/crypto.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace tc::server::ws {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// How much of a frame's payload is masked at a time before it is written.
constexpr std::size_t kMaskPiece = 256 * 1024;
constexpr std::size_t kMaxHandshakeResponse = 64 * 1024;

// dst = src XOR the mask, starting `offset` bytes into the payload; eight
// bytes at a time, as masking a large reply byte by byte held the connection
// loop for milliseconds.
void apply_mask(char* dst, const char* src, std::size_t n, const unsigned char mask[4], std::size_t offset) {
  unsigned char rotated[8];
  for (std::size_t k = 0; k < 8; ++k) rotated[k] = mask[(offset + k) & 3];
  std::uint64_t word_mask = 0;
  std::memcpy(&word_mask, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, src + i, 8);
    word ^= word_mask;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ static_cast<char>(rotated[i & 7]));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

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
  std::string target = (tail.empty() || tail.front() == '?') ? "/" + std::string(tail) : std::string(tail);
  return encode_target(target);
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '@' || c == '[' || c == ']') return false;
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

timespec remaining_ts(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(left / 1000000000);
  ts.tv_nsec = static_cast<long>(left % 1000000000);
  return ts;
}

// The reasons in OpenSSL's error queue (which is emptied), plus the result of
// certificate verification when it failed.
std::string tls_error_text(SSL* ssl) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    char buf[256];
    if (!reason) {
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
    if (!out.empty()) out += "; ";
    out += reason;
  }
  if (ssl) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      if (!out.empty()) out += ": ";
      out += X509_verify_cert_error_string(v);
    }
  }
  return out.empty() ? "unknown TLS error" : out;
}

std::string accept_key_for(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), md, &n, EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

enum class Io { Ok, WantRead, WantWrite, Eof, Failed };

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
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
  if (sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
  std::string_view code = line.substr(sp + 1, 3);
  for (char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  res.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (line.size() > sp + 4) res.reason = std::string(trim(line.substr(sp + 5)));
  std::size_t pos = eol == std::string_view::npos ? text.size() : eol + 2;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view h = text.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    res.headers.emplace_back(ascii_lower(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
  }
  return res;
}

bool header_has_token(const std::string& value, std::string_view token) {
  std::string v = ascii_lower(value);
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t comma = v.find(',', pos);
    if (comma == std::string::npos) comma = v.size();
    if (trim(std::string_view(v).substr(pos, comma - pos)) == token) return true;
    pos = comma + 1;
  }
  return false;
}

std::string printable(std::string_view text, std::size_t limit) {
  std::string out = to_valid_utf8(text.substr(0, limit));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

}  // namespace

// ---------------------------------------------------------------- URLs

std::string WsUrl::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl u;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return fail("websocket URL must begin with ws:// or wss://");
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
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
    unsigned char buf[sizeof(in6_addr)];
    if (::inet_pton(AF_INET6, std::string(host).c_str(), buf) != 1)
      return fail("invalid websocket URL: bad IPv6 address");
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
  std::string_view loc = trim(location);
  if (loc.empty()) return fail("websocket redirect without a Location");
  // An absolute URL starts with a scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = loc.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(loc[0]));
  for (std::size_t i = 0; has_scheme && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(loc[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') has_scheme = false;
  }
  if (has_scheme) {
    std::string scheme = ascii_lower(loc.substr(0, colon));
    std::string_view after = loc.substr(colon + 1);
    if (!after.starts_with("//")) return fail("unsupported websocket redirect target");
    if (scheme == "ws" || scheme == "http") return parse_ws_url("ws:" + std::string(after));
    if (scheme == "wss" || scheme == "https") return parse_ws_url("wss:" + std::string(after));
    return fail("unsupported websocket redirect scheme: " + printable(scheme, 20));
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

// ---------------------------------------------------------------- Waker

Waker::Waker() { fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::wake() {
  // Only the first wake-up since the reader last consumed one writes.
  if (pending_.exchange(true)) return;
  std::uint64_t one = 1;
  ssize_t r = ::write(fd_, &one, sizeof one);
  (void)r;
}

bool Waker::consume() {
  // Drain first, then clear: a wake-up that lands in between finds the flag
  // set and skips its write, but its message is seen by the caller's next
  // look at the queue, which comes after this.
  std::uint64_t v = 0;
  bool had = ::read(fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
  pending_.store(false);
  return had;
}

// ---------------------------------------------------------------- connection

struct WebSocket::Impl {
  WsUrl url;
  ConnectOptions options;
  int fd = -1;
  SSL* ssl = nullptr;
  std::shared_ptr<Waker> waker;

  std::string in;  // received bytes not yet taken as frames, from in_pos
  std::size_t in_pos = 0;
  std::vector<char> chunk = std::vector<char>(kReadChunk);
  bool want_write = false;  // TLS needs the socket writable before it can read on

  bool assembling = false;  // inside a fragmented message
  FrameKind message_kind = FrameKind::Text;
  std::string message;

  bool closed = false;  // a close frame arrived, or close() was called
  std::optional<std::string> broken;  // why the stream can no longer be used

  std::string out;
  unsigned char random_pool[512];
  std::size_t random_pos = sizeof random_pool;

  ~Impl() { drop(); }

  void drop() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // ---- raw I/O

  Io read_some(char* p, std::size_t n, std::size_t& got, std::string& err) {
    got = 0;
    if (ssl) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
      if (r > 0) {
        got = static_cast<std::size_t>(r);
        return Io::Ok;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ) return Io::WantRead;
      if (e == SSL_ERROR_WANT_WRITE) return Io::WantWrite;
      if (e == SSL_ERROR_ZERO_RETURN) return Io::Eof;
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno == 0) return Io::Eof;
        err = os_error(errno).plain();
        return Io::Failed;
      }
      err = tls_error_text(nullptr);
      return Io::Failed;
    }
    for (;;) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r > 0) {
        got = static_cast<std::size_t>(r);
        return Io::Ok;
      }
      if (r == 0) return Io::Eof;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::WantRead;
      err = os_error(errno).plain();
      return Io::Failed;
    }
  }

  Io write_some(const char* p, std::size_t n, std::size_t& put, std::string& err) {
    put = 0;
    if (ssl) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
      if (r > 0) {
        put = static_cast<std::size_t>(r);
        return Io::Ok;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ) return Io::WantRead;
      if (e == SSL_ERROR_WANT_WRITE) return Io::WantWrite;
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        err = errno ? os_error(errno).plain() : "connection closed";
        return Io::Failed;
      }
      err = e == SSL_ERROR_ZERO_RETURN ? "connection closed" : tls_error_text(nullptr);
      return Io::Failed;
    }
    for (;;) {
      ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
      if (r >= 0) {
        put = static_cast<std::size_t>(r);
        return Io::Ok;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::WantWrite;
      err = os_error(errno).plain();
      return Io::Failed;
    }
  }

  // Waits until the socket is ready for `io`; false when the deadline passed.
  bool wait_socket(Io io, Clock::time_point deadline) {
    pollfd p{fd, static_cast<short>(io == Io::WantWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
      int r = ::poll(&p, 1, remaining_ms(deadline));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return true;  // let the next I/O call report it
    }
  }

  Result<void> write_all(std::string_view data, Clock::time_point deadline, const char* what) {
    std::size_t off = 0;
    while (off < data.size()) {
      std::size_t put = 0;
      std::string err;
      Io io = write_some(data.data() + off, data.size() - off, put, err);
      if (io == Io::Ok) {
        off += put;
        continue;
      }
      if (io == Io::Failed || io == Io::Eof) return fail(std::string(what) + ": " + err);
      if (!wait_socket(io, deadline)) return fail(std::string(what) + ": timed out");
    }
    return {};
  }

  // ---- opening handshake

  Result<void> tcp_connect(Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string port = std::to_string(url.port);
    int g = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list);
    if (g != 0) {
      std::string why = g == EAI_SYSTEM ? os_error(errno).plain() : ::gai_strerror(g);
      return fail(Error(why).context("failed to resolve " + url.host));
    }
    std::string last = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        last = os_error(errno).plain();
        continue;
      }
      int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
      int err = rc == 0 ? 0 : errno;
      if (err == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, remaining_ms(deadline));
        while (r < 0 && errno == EINTR);
        if (r == 0) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
      if (err == 0) {
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd = s;
        ::freeaddrinfo(list);
        return {};
      }
      last = os_error(err).plain();
      ::close(s);
    }
    ::freeaddrinfo(list);
    return fail(Error(last).context("failed to connect to " + url.host_header()));
  }

  Result<void> tls_handshake(Clock::time_point deadline) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return fail(Error(tls_error_text(nullptr)).context("failed to set up TLS"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The system store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here.
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Frames carry their own lengths, so a missing close_notify is just an end of stream.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    if (!ssl) return fail(Error(tls_error_text(nullptr)).context("failed to set up TLS"));
    SSL_set_fd(ssl, fd);
    if (is_ip_literal(url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url.host.c_str());
      SSL_set1_host(ssl, url.host.c_str());
    }
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_connect(ssl);
      if (r == 1) {
        // The peer is verified; the parsed trust store (the whole system
        // bundle) is not needed for the rest of the connection.
        SSL_CTX_set_cert_store(SSL_get_SSL_CTX(ssl), X509_STORE_new());
        return {};
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!wait_socket(e == SSL_ERROR_WANT_WRITE ? Io::WantWrite : Io::WantRead, deadline))
          return fail(Error("timed out").context("TLS handshake with " + url.host + " failed"));
        continue;
      }
      std::string why;
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        why = errno ? os_error(errno).plain() : "connection closed by the server";
      else
        why = tls_error_text(ssl);
      return fail(Error(why).context("TLS handshake with " + url.host + " failed"));
    }
  }

  // Performs one request; the Location of a redirect, or nullopt once upgraded.
  Result<std::optional<std::string>> open(Clock::time_point deadline) {
    TC_TRY(tcp_connect(deadline));
    if (url.tls) TC_TRY(tls_handshake(deadline));

    unsigned char nonce[16];
    random_bytes(nonce, sizeof nonce);
    std::string key = base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.host_header() +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: tessaryn-connector\r\n\r\n";
    TC_TRY(write_all(request, deadline, "failed to send the websocket handshake"));

    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      std::size_t got = 0;
      std::string err;
      Io io = read_some(chunk.data(), chunk.size(), got, err);
      if (io == Io::Ok) {
        std::size_t scan_from = in.size() >= 3 ? in.size() - 3 : 0;
        in.append(chunk.data(), got);
        header_end = in.find("\r\n\r\n", scan_from);
        if (header_end == std::string::npos && in.size() > kMaxHandshakeResponse)
          return fail("websocket handshake response is too large");
        continue;
      }
      if (io == Io::Eof) return fail("server closed the connection during the websocket handshake");
      if (io == Io::Failed) return fail("websocket handshake failed: " + err);
      if (!wait_socket(io, deadline)) return fail("websocket handshake timed out");
    }
    auto res = parse_http_response(std::string_view(in).substr(0, header_end + 2));
    in_pos = header_end + 4;
    if (!res) return fail("websocket handshake failed: the server's reply is not HTTP");
    if (res->status == 101) {
      auto upgrade = res->header("upgrade");
      auto connection = res->header("connection");
      auto accept = res->header("sec-websocket-accept");
      if (!upgrade || ascii_lower(*upgrade) != "websocket")
        return fail("websocket handshake failed: missing Upgrade: websocket");
      if (!connection || !header_has_token(*connection, "upgrade"))
        return fail("websocket handshake failed: missing Connection: Upgrade");
      if (!accept || *accept != accept_key_for(key))
        return fail("websocket handshake failed: wrong Sec-WebSocket-Accept");
      if (res->header("sec-websocket-extensions"))
        return fail("websocket handshake failed: the server chose an extension that was not offered");
      return std::optional<std::string>{};
    }
    int s = res->status;
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
      if (auto location = res->header("location")) return std::optional<std::string>(*location);
    }
    std::string text = "websocket upgrade refused: HTTP " + std::to_string(s);
    if (!res->reason.empty()) text += " " + printable(res->reason, 200);
    return fail(text);
  }

  // ---- frames

  Result<void> send_frame(std::uint8_t opcode, std::string_view payload) {
    if (fd < 0 || closed) return fail("websocket connection is closed");
    if (broken) return fail(*broken);
    out.clear();
    out.push_back(static_cast<char>(0x80 | opcode));
    std::size_t n = payload.size();
    if (n < 126) {
      out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xFF));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    if (random_pos + 4 > sizeof random_pool) {
      random_bytes(random_pool, sizeof random_pool);
      random_pos = 0;
    }
    unsigned char mask[4];
    std::memcpy(mask, random_pool + random_pos, 4);
    random_pos += 4;
    out.append(reinterpret_cast<const char*>(mask), 4);
    // Masked a piece at a time, each written before the next: a large frame
    // needs no copy of its own size and starts going out at once.
    const auto deadline = Clock::now() + options.write_timeout;
    std::size_t done = 0;
    do {
      const std::size_t piece = std::min(n - done, kMaskPiece);
      const std::size_t start = out.size();
      out.resize(start + piece);
      apply_mask(out.data() + start, payload.data() + done, piece, mask, done);
      done += piece;
      auto r = write_all(out, deadline, "websocket write failed");
      if (!r) {
        broken = r.error().plain();
        return r;
      }
      out.clear();
    } while (done < n);
    return {};
  }

  std::unexpected<Error> stream_error(std::string message) {
    broken = message;
    return fail(std::move(message));
  }

  // One frame from the bytes already received, when they hold a whole one.
  Result<std::optional<Frame>> take_buffered() {
    for (;;) {
      std::size_t avail = in.size() - in_pos;
      if (avail < 2) return std::optional<Frame>{};
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + in_pos);
      bool fin = p[0] & 0x80;
      std::uint8_t op = p[0] & 0x0F;
      if (p[0] & 0x70) return protocol_error("reserved bits set");
      if (p[1] & 0x80) return protocol_error("masked frame from the server");
      std::uint64_t len = p[1] & 0x7F;
      std::size_t header = 2;
      if (len == 126) {
        if (avail < 4) return std::optional<Frame>{};
        len = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
        header = 4;
      } else if (len == 127) {
        if (avail < 10) return std::optional<Frame>{};
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        header = 10;
      }
      bool control = op & 0x08;
      if (control) {
        if (op != 0x8 && op != 0x9 && op != 0xA) return protocol_error("unknown opcode");
        if (!fin) return protocol_error("fragmented control frame");
        if (len > 125) return protocol_error("control frame longer than 125 bytes");
      } else {
        if (op > 0x2) return protocol_error("unknown opcode");
        if (op == 0 && !assembling) return protocol_error("continuation frame outside a fragmented message");
        if (op != 0 && assembling) return protocol_error("new message inside a fragmented message");
        std::uint64_t total = (op == 0 ? message.size() : 0);
        if (len > options.max_message_bytes || total + len > options.max_message_bytes)
          return stream_error("websocket message exceeds the limit of " +
                              std::to_string(options.max_message_bytes) + " bytes");
      }
      if (avail - header < len) return std::optional<Frame>{};
      std::string_view payload(in.data() + in_pos + header, static_cast<std::size_t>(len));
      in_pos += header + static_cast<std::size_t>(len);

      switch (op) {
        case 0x9:
          return std::optional<Frame>(Frame{FrameKind::Ping, std::string(payload), std::nullopt});
        case 0xA:
          return std::optional<Frame>(Frame{FrameKind::Pong, std::string(payload), std::nullopt});
        case 0x8: {
          Frame f{FrameKind::Close, {}, std::nullopt};
          if (payload.size() == 1) return protocol_error("close frame with a one-byte payload");
          if (payload.size() >= 2) {
            f.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                      static_cast<unsigned char>(payload[1]));
            f.payload = to_valid_utf8(payload.substr(2));
          }
          closed = true;
          return std::optional<Frame>(std::move(f));
        }
        case 0x1:
        case 0x2: {
          FrameKind kind = op == 0x1 ? FrameKind::Text : FrameKind::Binary;
          if (!fin) {
            assembling = true;
            message_kind = kind;
            message.assign(payload);
            continue;
          }
          if (kind == FrameKind::Text && !is_valid_utf8(payload))
            return stream_error("websocket text message is not valid UTF-8");
          return std::optional<Frame>(Frame{kind, std::string(payload), std::nullopt});
        }
        default: {  // continuation
          message.append(payload);
          if (!fin) continue;
          assembling = false;
          Frame f{message_kind, std::move(message), std::nullopt};
          message.clear();
          if (f.kind == FrameKind::Text && !is_valid_utf8(f.payload))
            return stream_error("websocket text message is not valid UTF-8");
          return std::optional<Frame>(std::move(f));
        }
      }
    }
  }

  std::unexpected<Error> protocol_error(const char* what) {
    return stream_error(std::string("websocket protocol error: ") + what);
  }

  enum class Fill { Data, TimedOut };

  // Reads what the socket has; TimedOut when the deadline passed or the waker fired first.
  Result<Fill> fill(Clock::time_point deadline) {
    if (in_pos > 0 && (in_pos == in.size() || in_pos >= kReadChunk)) {
      in.erase(0, in_pos);
      in_pos = 0;
    }
    for (;;) {
      bool ready = ssl && SSL_has_pending(ssl) && !want_write;
      if (!ready) {
        pollfd p[2] = {{fd, static_cast<short>(want_write ? POLLOUT : POLLIN), 0}, {waker->fd(), POLLIN, 0}};
        timespec ts = remaining_ts(deadline);
        int r = ::ppoll(p, 2, &ts, nullptr);
        if (r < 0) {
          if (errno == EINTR) continue;
          return fail("websocket read failed: " + os_error(errno).plain());
        }
        if (r == 0) return Fill::TimedOut;
        if (p[1].revents & POLLIN) {
          waker->consume();
          // What has arrived is still read: a busy queue must not starve the
          // reading side (the acknowledgements of what we send).
          if (!(p[0].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) return Fill::TimedOut;
        }
      }
      std::size_t got = 0;
      std::string err;
      Io io = read_some(chunk.data(), chunk.size(), got, err);
      switch (io) {
        case Io::Ok:
          want_write = false;
          in.append(chunk.data(), got);
          return Fill::Data;
        case Io::WantRead:
          want_write = false;
          continue;
        case Io::WantWrite:
          want_write = true;
          continue;
        case Io::Eof:
          broken = in.size() > in_pos || assembling
                       ? "websocket connection closed in the middle of a frame"
                       : "websocket connection closed without a close frame";
          return fail(*broken);
        case Io::Failed:
          broken = "websocket read failed: " + err;
          return fail(*broken);
      }
    }
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), waker_(impl_->waker) {}

WebSocket::~WebSocket() = default;

Result<std::unique_ptr<WebSocket>> WebSocket::connect(std::string_view url_text, const ConnectOptions& options) {
  TC_ASSIGN(WsUrl url, parse_ws_url(url_text));
  auto waker = std::make_shared<Waker>();
  if (waker->fd() < 0) return fail(os_error(errno).context("failed to create the websocket wake-up"));
  for (int redirects = 0;; ++redirects) {
    auto impl = std::make_unique<Impl>();
    impl->url = url;
    impl->options = options;
    impl->waker = waker;
    TC_ASSIGN(std::optional<std::string> location, impl->open(Clock::now() + options.handshake_timeout));
    if (!location) return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
    if (redirects >= options.max_redirects)
      return fail("websocket handshake redirected more than " + std::to_string(options.max_redirects) + " times");
    TC_ASSIGN(url, resolve_redirect(url, *location));
  }
}

Result<Frame> WebSocket::read(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (s.fd < 0 || s.closed) return fail("websocket connection is closed");
  if (s.broken) return fail(*s.broken);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    TC_ASSIGN(std::optional<Frame> frame, s.take_buffered());
    if (frame) return std::move(*frame);
    TC_ASSIGN(Impl::Fill got, s.fill(deadline));
    if (got == Impl::Fill::TimedOut) return Frame{};
  }
}

Result<void> WebSocket::send_text(std::string_view text) { return impl_->send_frame(0x1, text); }

Result<void> WebSocket::send_pong(std::string_view payload) {
  if (payload.size() > 125) return fail("websocket pong payload longer than 125 bytes");
  return impl_->send_frame(0xA, payload);
}

void WebSocket::close() {
  impl_->drop();
  impl_->closed = true;
}

const WsUrl& WebSocket::url() const { return impl_->url; }

}  // namespace tc::server::ws
