// Blocking IPv4 loopback sockets for the local model-call endpoint: BSD
// sockets on Linux (tcp_posix.cpp), Winsock on Windows (tcp_win32.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/wake_event.h"

namespace tc::llm_proxy {

// A socket as the system names it: a descriptor, or a Winsock SOCKET.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

// Where a reply goes. Writes every byte or fails with the connection's own
// error; bytes already written stay written.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  [[nodiscard]] virtual Result<void> write_all(std::string_view bytes) = 0;
};

class TcpStream final : public ReplyStream {
 public:
  TcpStream() = default;
  explicit TcpStream(NativeSocket socket) : socket_(socket) {}
  TcpStream(TcpStream&& other) noexcept : socket_(other.socket_) { other.socket_ = kNoSocket; }
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream() override { close(); }

  [[nodiscard]] Result<void> set_read_timeout(std::chrono::milliseconds timeout);
  // Up to `n` bytes; 0 once the peer has closed its side.
  [[nodiscard]] Result<std::size_t> read_some(char* out, std::size_t n);
  // Whether the last read_some failed only because the read time-out passed.
  [[nodiscard]] bool read_timed_out() const { return read_timed_out_; }
  [[nodiscard]] Result<void> write_all(std::string_view bytes) override;
  enum class Wait { woken, peer_gone, timed_out };
  // Waits until `wake` is set, the peer has closed its side or reset the
  // connection, or `timeout` passes. More bytes from the peer are no
  // hang-up; they come after its request, so they may be dropped.
  Wait wait_for_wake_or_hangup(const platform::WakeEvent& wake, std::chrono::milliseconds timeout);
  // Ends our side and drops input the peer sent beyond what was read; while
  // it is still sending, reads on (at most `max_bytes`, for at most `wait` in
  // all). Closing with unread input would reset the connection, and
  // the peer could lose the reply.
  void close_gracefully(std::chrono::milliseconds wait, std::size_t max_bytes);
  void close();

 private:
  NativeSocket socket_ = kNoSocket;
  bool read_timed_out_ = false;
};

class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept : socket_(other.socket_) { other.socket_ = kNoSocket; }
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener() { close(); }

  // Listens on 127.0.0.1 at a port the system picks.
  [[nodiscard]] static Result<TcpListener> bind_loopback();
  [[nodiscard]] Result<std::uint16_t> local_port() const;
  [[nodiscard]] Result<TcpStream> accept();
  void close();

 private:
  NativeSocket socket_ = kNoSocket;
};

// One connection to 127.0.0.1:`port`, without a time-out of its own.
[[nodiscard]] Result<TcpStream> connect_loopback(std::uint16_t port);

}  // namespace tc::llm_proxy
