// The byte stream under the WebSocket: a non-blocking TCP connection, with
// TLS on top for "wss://", and the waits on it. One implementation per
// system (ws_transport_posix.cpp: BSD sockets and OpenSSL; ws_transport_win32.cpp:
// Winsock and Schannel); the connection above it (websocket.cpp) and the
// frame codec are the same on both.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "server/websocket.h"
#include "server/ws_url.h"

namespace tc::server::ws {

using Clock = std::chrono::steady_clock;

// What one read or write did: moved bytes, needs the socket readable or
// writable first (TLS may need either for either), met the end of the
// stream, or failed (with the reason in `err`).
enum class Io { Ok, WantRead, WantWrite, Eof, Failed };

enum class Wait { Ready, Woken, TimedOut };

class Transport {
 public:
  // Resolves and connects to the URL's host and port (each address in turn)
  // and, for wss://, performs the TLS handshake with the server's
  // certificate checked against the system's trust store and the host name.
  [[nodiscard]] static Result<std::unique_ptr<Transport>> open(const WsUrl& url, Clock::time_point deadline);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Io read_some(char* p, std::size_t n, std::size_t& got, std::string& err);
  // After WantRead or WantWrite, call again with the same bytes.
  Io write_some(const char* p, std::size_t n, std::size_t& put, std::string& err);

  // Waits until the socket is ready for `io` (WantRead or WantWrite); false
  // when the deadline passed first.
  bool wait(Io io, Clock::time_point deadline);
  // Waits until a read can make progress (the socket readable, or writable
  // when TLS asked for that) or `waker` fires; a failed wait is an error
  // text like a failed read's.
  [[nodiscard]] Result<Wait> wait_or_wake(bool want_write, const platform::WakeEvent& waker, Clock::time_point deadline);

  // Closes the connection (without any closing handshake).
  void close();
  bool is_closed() const;

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tc::server::ws
