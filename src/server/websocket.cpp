// How the client works: one non-blocking socket (OpenSSL on top for wss://),
// driven by poll with a deadline, so that every call has a time limit. Bytes
// read go to the frame decoder (ws_frame.h), which cuts whole frames out of
// them and keeps a partial one; fill() waits for more bytes or for the
// waker's eventfd, which is how a message queued by another thread ends a
// pending read at once. Every frame sent is masked with bytes from a random
// pool and written whole before the call returns. Once the stream broke,
// every later call fails with the same error: a half-read frame cannot be
// resumed. read() also keeps an idle connection alive: its wait ends when a
// ping is due, so a dead peer or a proxy's idle limit is met by a ping and,
// without an answer, a failed read that the run loop reconnects after.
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
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "server/ws_handshake.h"

namespace tc::server::ws {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// How much of a frame's payload is masked at a time before it is written.
constexpr std::size_t kMaskPiece = 256 * 1024;
constexpr int kKeepAliveIdleSecs = 30;
constexpr int kKeepAliveIntervalSecs = 10;
constexpr int kKeepAliveProbes = 3;

// "16 s", or "400 ms" for a period a test shortened.
std::string period_text(std::chrono::milliseconds period) {
  auto ms = period.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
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

enum class Io { Ok, WantRead, WantWrite, Eof, Failed };

}  // namespace

std::chrono::milliseconds idle_ping_period() {
  const auto fallback = static_cast<std::uint64_t>(kIdlePing.count());
  const auto ms = env_plus_digits("TESSARYN_WS_PING_MS", fallback, fallback);
  return std::max(std::chrono::milliseconds(ms), kMinIdlePing);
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

  std::vector<char> chunk = std::vector<char>(kReadChunk);
  bool want_write = false;  // TLS needs the socket writable before it can read on
  FrameDecoder decoder{ConnectOptions{}.max_message_bytes};

  bool closed = false;  // a close frame arrived, or close() was called
  std::optional<std::string> broken;  // why the stream can no longer be used

  // Any bytes in or any frame out count as the connection carrying something.
  Clock::time_point last_sent, last_received, last_ping;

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
        // The kernel's own probes find a dead peer on a connection that
        // nothing else would touch; the pings below do it sooner.
        int idle = kKeepAliveIdleSecs, interval = kKeepAliveIntervalSecs, probes = kKeepAliveProbes;
        ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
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

    std::string key = new_handshake_key();
    TC_TRY(write_all(handshake_request(url, key), deadline, "failed to send the websocket handshake"));

    // The head is read into the same buffer as what follows it: a server may
    // send its first frames in the same segment.
    std::string in;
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
    TC_ASSIGN(std::optional<std::string> location,
              check_handshake_response(std::string_view(in).substr(0, header_end + 2), key));
    if (!location) {
      decoder = FrameDecoder(options.max_message_bytes);
      decoder.feed(std::string_view(in).substr(header_end + 4));
      last_sent = last_received = last_ping = Clock::now();
    }
    return location;
  }

  // ---- frames

  Result<void> send_frame(std::uint8_t opcode, std::string_view payload) {
    if (fd < 0 || closed) return fail("websocket connection is closed");
    if (broken) return fail(*broken);
    out.clear();
    std::size_t n = payload.size();
    if (random_pos + 4 > sizeof random_pool) {
      random_bytes(random_pool, sizeof random_pool);
      random_pos = 0;
    }
    unsigned char mask[4];
    std::memcpy(mask, random_pool + random_pos, 4);
    random_pos += 4;
    append_frame_header(out, opcode, n, mask);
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
    last_sent = Clock::now();
    return {};
  }

  // The next frame of what has arrived, when it is whole.
  Result<std::optional<Frame>> take_buffered() {
    auto frame = decoder.next();
    if (!frame) {
      broken = frame.error().plain();
      return frame;
    }
    if (*frame && (*frame)->kind == FrameKind::Close) closed = true;
    return frame;
  }

  // ---- keeping an idle connection alive

  // A ping is outstanding: sent after the last bytes that came in.
  bool ping_unanswered() const { return last_ping > last_received; }

  // When keep_alive() has something to do next.
  Clock::time_point keep_alive_due() const {
    const auto period = options.idle_ping;
    if (ping_unanswered()) return std::max(last_received + 2 * period, last_ping + period);
    return std::max(std::min(last_sent, last_received), last_ping) + period;
  }

  // Pings a connection that carried nothing one way for a period; fails one
  // that brought nothing for two periods although a ping went out a period
  // ago (so a loop that was busy elsewhere for long first asks again).
  Result<void> keep_alive() {
    const auto now = Clock::now();
    if (now < keep_alive_due()) return {};
    if (ping_unanswered())
      return stream_error("websocket read failed: no frame from the server for " +
                          period_text(2 * options.idle_ping));
    TC_TRY(send_frame(opcode::kPing, {}));
    last_ping = now;
    return {};
  }

  std::unexpected<Error> stream_error(std::string message) {
    broken = message;
    return fail(std::move(message));
  }

  enum class Fill { Data, Woken, TimedOut };

  // Reads what the socket has; TimedOut when the deadline passed, Woken when the waker fired first.
  Result<Fill> fill(Clock::time_point deadline) {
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
          if (!(p[0].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) return Fill::Woken;
        }
      }
      std::size_t got = 0;
      std::string err;
      Io io = read_some(chunk.data(), chunk.size(), got, err);
      switch (io) {
        case Io::Ok:
          want_write = false;
          decoder.feed(std::string_view(chunk.data(), got));
          last_received = Clock::now();
          return Fill::Data;
        case Io::WantRead:
          want_write = false;
          continue;
        case Io::WantWrite:
          want_write = true;
          continue;
        case Io::Eof:
          broken = decoder.mid_frame()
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
    TC_ASSIGN(Impl::Fill got, s.fill(std::min(deadline, s.keep_alive_due())));
    if (got == Impl::Fill::Data) continue;
    // Also when woken: a queue that keeps waking the read must not keep the
    // pings from going out.
    TC_TRY(s.keep_alive());
    if (got == Impl::Fill::Woken || Clock::now() >= deadline) return Frame{};
  }
}

Result<void> WebSocket::send_text(std::string_view text) { return impl_->send_frame(opcode::kText, text); }

Result<void> WebSocket::send_pong(std::string_view payload) {
  if (payload.size() > kMaxControlPayload) return fail("websocket pong payload longer than 125 bytes");
  return impl_->send_frame(opcode::kPong, payload);
}

void WebSocket::close() {
  impl_->drop();
  impl_->closed = true;
}

const WsUrl& WebSocket::url() const { return impl_->url; }

}  // namespace tc::server::ws
