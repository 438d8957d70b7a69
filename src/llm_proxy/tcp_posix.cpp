#include "llm_proxy/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tc {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<void> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(os_error(errno));
  return {};
}

Result<std::size_t> TcpStream::read_some(char* out, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, out, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return fail(os_error(errno));
  }
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (sent == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void TcpStream::close_gracefully(std::chrono::milliseconds wait, std::size_t max_bytes) {
  if (fd_ < 0) return;
  if (::shutdown(fd_, SHUT_WR) == 0) {
    // Only a client that is still sending is waited for; one that sent its
    // request and reads the reply is let go at once.
    char scratch[4096];
    std::size_t dropped = 0;
    bool waiting = false;
    while (dropped < max_bytes) {
      ssize_t got = ::recv(fd_, scratch, sizeof scratch, waiting ? 0 : MSG_DONTWAIT);
      if (got > 0) {
        dropped += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && dropped > 0 && !waiting && set_read_timeout(wait)) {
        waiting = true;
        continue;
      }
      break;
    }
  }
  close();
}

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<TcpListener> TcpListener::bind_loopback() {
  TcpListener listener;
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd_ < 0) return fail(os_error(errno));
  sockaddr_in addr = loopback_address(0);
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
  if (::listen(listener.fd_, SOMAXCONN) != 0) return fail(os_error(errno));
  return listener;
}

Result<std::uint16_t> TcpListener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error(errno));
  return ntohs(addr.sin_port);
}

Result<TcpStream> TcpListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(fd);
    if (errno == EINTR) continue;
    return fail(os_error(errno));
  }
}

void TcpListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<TcpStream> connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  TcpStream stream(fd);
  sockaddr_in addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
  return stream;
}

}  // namespace tc
