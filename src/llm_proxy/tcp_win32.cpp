// The loopback sockets over Winsock. Sockets are made without handle
// inheritance, so no runtime child holds a connection open. A wait for the
// wake signal or the client's leaving watches the socket with WSAEventSelect
// beside the signal's event, then puts the socket back into blocking mode,
// which the event selection had taken away.
#include "llm_proxy/tcp.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>

#include "platform/network.h"

namespace tc::llm_proxy {
namespace {

SOCKET as_socket(NativeSocket socket) { return static_cast<SOCKET>(socket); }
HANDLE as_event(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Winsock codes are system codes, not C runtime errno values.
Error socket_error() { return system_os_error(static_cast<unsigned long>(WSAGetLastError())); }

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

SOCKET new_socket() {
  // Without Winsock the socket fails, and says so.
  (void)platform::start_networking();
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void set_blocking(SOCKET s) {
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
}

}  // namespace

Result<void> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  DWORD ms = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
  if (setsockopt(as_socket(socket_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return fail(socket_error());
  return {};
}

Result<std::size_t> TcpStream::read_some(char* out, std::size_t n) {
  int want = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
  read_timed_out_ = false;
  int got = recv(as_socket(socket_), out, want, 0);
  if (got == SOCKET_ERROR) {
    read_timed_out_ = WSAGetLastError() == WSAETIMEDOUT;
    return fail(socket_error());
  }
  return static_cast<std::size_t>(got);
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    int want = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
    int sent = send(as_socket(socket_), bytes.data(), want, 0);
    if (sent == SOCKET_ERROR) return fail(socket_error());
    if (sent == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

TcpStream::Wait TcpStream::wait_for_wake_or_hangup(const platform::WakeEvent& wake, std::chrono::milliseconds timeout) {
  SOCKET s = as_socket(socket_);
  WSAEVENT network = WSACreateEvent();
  if (network == WSA_INVALID_EVENT) return Wait::timed_out;
  // Winsock tells of a close only once the input before it is read: bytes the
  // client sent after its request are read and dropped on the way.
  Wait result = Wait::timed_out;
  if (WSAEventSelect(s, network, FD_READ | FD_CLOSE) == 0) {
    HANDLE events[2] = {network, as_event(wake.handle())};
    const auto deadline = std::chrono::steady_clock::now() + std::clamp(timeout, std::chrono::milliseconds(0),
                                                                         std::chrono::milliseconds(60'000));
    for (bool waiting = true; waiting;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      DWORD ready = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(std::max<long long>(left.count(), 0)));
      WSANETWORKEVENTS seen{};
      if (WSAEnumNetworkEvents(s, network, &seen) != 0) break;
      bool gone = seen.lNetworkEvents & FD_CLOSE;
      if (!gone && (seen.lNetworkEvents & FD_READ)) {
        char scratch[4096];
        for (;;) {
          int got = recv(s, scratch, sizeof scratch, 0);  // the selection made the socket non-blocking
          if (got > 0) continue;
          gone = got == 0 || WSAGetLastError() != WSAEWOULDBLOCK;
          break;
        }
      }
      if (gone) result = Wait::peer_gone;
      else if (ready == WAIT_OBJECT_0 + 1) result = Wait::woken;
      waiting = !gone && ready == WAIT_OBJECT_0;
    }
    WSAEventSelect(s, nullptr, 0);
    set_blocking(s);
  }
  WSACloseEvent(network);
  return result;
}

void TcpStream::close_gracefully(std::chrono::milliseconds wait, std::size_t max_bytes) {
  if (socket_ == kNoSocket) return;
  SOCKET s = as_socket(socket_);
  if (shutdown(s, SD_SEND) == 0) {
    // As on Linux: only a client still sending is waited for, within `wait`.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char scratch[4096];
    std::size_t dropped = 0;
    while (dropped < max_bytes) {
      int ms = 0;
      if (dropped > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        ms = static_cast<int>(left.count());
      }
      WSAPOLLFD readable{s, POLLRDNORM, 0};
      if (WSAPoll(&readable, 1, ms) <= 0) break;
      int got = recv(s, scratch, sizeof scratch, 0);
      if (got <= 0) break;
      dropped += static_cast<std::size_t>(got);
    }
  }
  close();
}

void TcpStream::close() {
  if (socket_ != kNoSocket) closesocket(as_socket(socket_));
  socket_ = kNoSocket;
}

Result<TcpListener> TcpListener::bind_loopback() {
  TcpListener listener;
  SOCKET s = new_socket();
  if (s == INVALID_SOCKET) return fail(socket_error());
  listener.socket_ = static_cast<NativeSocket>(s);
  // No other program may bind the same port and take our connections.
  BOOL exclusive = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
    return fail(socket_error());
  sockaddr_in addr = loopback_address(0);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(socket_error());
  if (listen(s, SOMAXCONN) != 0) return fail(socket_error());
  return listener;
}

Result<std::uint16_t> TcpListener::local_port() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(as_socket(socket_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(socket_error());
  return ntohs(addr.sin_port);
}

Result<TcpStream> TcpListener::accept() {
  SOCKET s = ::accept(as_socket(socket_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail(socket_error());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return TcpStream(static_cast<NativeSocket>(s));
}

void TcpListener::close() {
  if (socket_ != kNoSocket) closesocket(as_socket(socket_));
  socket_ = kNoSocket;
}

Result<TcpStream> connect_loopback(std::uint16_t port) {
  SOCKET s = new_socket();
  if (s == INVALID_SOCKET) return fail(socket_error());
  TcpStream stream(static_cast<NativeSocket>(s));
  sockaddr_in addr = loopback_address(port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(socket_error());
  return stream;
}

}  // namespace tc::llm_proxy
