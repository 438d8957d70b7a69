// Today's BSD sockets and OpenSSL under the WebSocket. The socket is
// non-blocking and every wait is a poll with a deadline; OpenSSL works on it
// through SSL_read and SSL_write, which may want the socket readable or
// writable either way round. The server's certificate is checked against the
// system's store (OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR there) and
// the host name or address. The waker is an eventfd that the connection's
// wait polls beside the socket.
#include "server/ws_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tc::server::ws {
namespace {

constexpr int kKeepAliveIdleSecs = 30;
constexpr int kKeepAliveIntervalSecs = 10;
constexpr int kKeepAliveProbes = 3;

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

}  // namespace

// ---------------------------------------------------------------- transport

struct Transport::Impl {
  WsUrl url;
  int fd = -1;
  SSL* ssl = nullptr;

  ~Impl() { close(); }

  void close() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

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
        // nothing else would touch; the WebSocket's pings do it sooner.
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

};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::open(const WsUrl& url, Clock::time_point deadline) {
  auto impl = std::make_unique<Impl>();
  impl->url = url;
  TC_TRY(impl->tcp_connect(deadline));
  if (url.tls) TC_TRY(impl->tls_handshake(deadline));
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

Io Transport::read_some(char* p, std::size_t n, std::size_t& got, std::string& err) {
  return impl_->read_some(p, n, got, err);
}

Io Transport::write_some(const char* p, std::size_t n, std::size_t& put, std::string& err) {
  return impl_->write_some(p, n, put, err);
}

bool Transport::wait(Io io, Clock::time_point deadline) { return impl_->wait_socket(io, deadline); }

Result<Wait> Transport::wait_or_wake(bool want_write, const platform::WakeEvent& waker, Clock::time_point deadline) {
  // Bytes OpenSSL has decrypted already are not seen by poll.
  if (impl_->ssl && SSL_has_pending(impl_->ssl) && !want_write) return Wait::Ready;
  const int wake_fd = static_cast<int>(waker.handle());
  for (;;) {
    pollfd p[2] = {{impl_->fd, static_cast<short>(want_write ? POLLOUT : POLLIN), 0}, {wake_fd, POLLIN, 0}};
    timespec ts = remaining_ts(deadline);
    int r = ::ppoll(p, 2, &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("websocket read failed: " + os_error(errno).plain());
    }
    if (r == 0) return Wait::TimedOut;
    if (p[1].revents & POLLIN) {
      waker.consume();
      // What has arrived is still read: a busy queue must not starve the
      // reading side (the acknowledgements of what we send).
      if (!(p[0].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) return Wait::Woken;
    }
    return Wait::Ready;
  }
}

void Transport::close() { impl_->close(); }

bool Transport::is_closed() const { return impl_->fd < 0; }

}  // namespace tc::server::ws
