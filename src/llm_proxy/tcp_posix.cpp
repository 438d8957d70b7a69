/*
 * Implements the loopback streams and listener with blocking BSD sockets. Factory functions hand
 * each new descriptor to a TcpStream or TcpListener, whose destructor closes it, including on
 * error returns. Reads, writes and accepts retry when a signal interrupts them, while other
 * failures return the errno as an error. A reply normally ends with close_gracefully, which shuts
 * down sending, drains leftover input and then closes.
 */
#include "llm_proxy/tcp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tc::llm_proxy {
namespace {

int as_fd(NativeSocket socket) { return static_cast<int>(socket); }

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Result<void> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // Splits the milliseconds: 1500 gives 1 second and 500000 microseconds. A time-out of zero makes
  // reads wait without limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(as_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(os_error(errno));
  return {};
}

Result<std::size_t> TcpStream::read_some(char* out, std::size_t n) {
  read_timed_out_ = false;
  for (;;) {
    ssize_t got = ::recv(as_fd(socket_), out, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // With SO_RCVTIMEO set, an expired wait shows up as EAGAIN or EWOULDBLOCK. The flag is reset
    // on entry, so it describes only the latest call.
    read_timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
    return fail(os_error(errno));
  }
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    ssize_t sent = ::send(as_fd(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (sent == 0) return fail("failed to write whole buffer");
    // send may take only part of the buffer, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

TcpStream::Wait TcpStream::wait_for_wake_or_hangup(const platform::WakeEvent& wake, std::chrono::milliseconds timeout) {
  // POLLRDHUP without POLLIN: a client that sends more bytes is not a hang-up.
  pollfd fds[2] = {{as_fd(socket_), POLLRDHUP, 0}, {static_cast<int>(wake.handle()), POLLIN, 0}};
  // One wait lasts at most a minute: 90,000 ms becomes 60,000, so timed_out can come before the
  // caller's own limit. Negative values become 0 because poll would take them as endless.
  int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 60'000));
  int ready = ::poll(fds, 2, ms < 0 ? 0 : ms);
  if (ready <= 0) return Wait::timed_out;  // EINTR too: the caller waits again
  // The socket is checked before the wake event, so peer_gone wins when both are ready.
  if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return Wait::peer_gone;
  return Wait::woken;
}

void TcpStream::close_gracefully(std::chrono::milliseconds wait, std::size_t max_bytes) {
  if (socket_ < 0) return;
  if (::shutdown(as_fd(socket_), SHUT_WR) == 0) {
    // Only a client that is still sending is waited for, and never longer
    // than `wait` in all; one that sent its request and reads the reply is
    // let go at once.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char scratch[4096];
    std::size_t dropped = 0;
    while (dropped < max_bytes) {
      // MSG_DONTWAIT keeps this read from blocking on a silent client.
      ssize_t got = ::recv(as_fd(socket_), scratch, sizeof scratch, MSG_DONTWAIT);
      if (got > 0) {
        dropped += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // Waiting for more happens only after some input was dropped; with nothing pending on the
      // first read, the loop ends at once.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && dropped > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{as_fd(socket_), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) > 0) continue;
      }
      break;
    }
  }
  close();
}

void TcpStream::close() {
  if (socket_ >= 0) ::close(as_fd(socket_));
  // Resetting the field makes a second close harmless, such as the destructor's after an explicit
  // one; the number may by then belong to another descriptor.
  socket_ = kNoSocket;
}

Result<TcpListener> TcpListener::bind_loopback() {
  TcpListener listener;
  listener.socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.socket_ < 0) return fail(os_error(errno));
  // Port 0 lets the system choose; local_port reads the choice back.
  sockaddr_in addr = loopback_address(0);
  if (::bind(as_fd(listener.socket_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(os_error(errno));
  if (::listen(as_fd(listener.socket_), SOMAXCONN) != 0) return fail(os_error(errno));
  return listener;
}

Result<std::uint16_t> TcpListener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(as_fd(socket_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error(errno));
  return ntohs(addr.sin_port);
}

Result<TcpStream> TcpListener::accept() {
  for (;;) {
    int fd = ::accept4(as_fd(socket_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(fd);
    if (errno == EINTR) continue;
    return fail(os_error(errno));
  }
}

void TcpListener::close() {
  if (socket_ >= 0) ::close(as_fd(socket_));
  socket_ = kNoSocket;
}

Result<TcpStream> connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  // Takes ownership before connecting, so a failed connect closes the descriptor on return.
  TcpStream stream(fd);
  sockaddr_in addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
  return stream;
}

}  // namespace tc::llm_proxy
