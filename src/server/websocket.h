// A blocking WebSocket client (RFC 6455) for "ws://" and "wss://" URLs. Its
// URLs, handshake and frames are in ws_url.h, ws_handshake.h and ws_frame.h,
// the socket and TLS under it in ws_transport.h. One thread reads and
// writes; any thread may wake a pending read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/wake_event.h"
#include "server/ws_frame.h"
#include "server/ws_url.h"

namespace tc::server::ws {

// The idle ping's period: kIdlePing, or TESSARYN_WS_PING_MS when that is
// shorter (tests shorten it), but not under kMinIdlePing.
inline constexpr std::chrono::milliseconds kIdlePing{8000};
inline constexpr std::chrono::milliseconds kMinIdlePing{50};
std::chrono::milliseconds idle_ping_period();

// The longest message (all its fragments together) either side takes.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

struct ConnectOptions {
  // Redirects of the opening handshake that are followed (then it fails).
  int max_redirects = 3;
  // Limit of each attempt's connect, TLS handshake and upgrade together.
  std::chrono::milliseconds handshake_timeout{30000};
  // Limit of one frame's write.
  std::chrono::milliseconds write_timeout{30000};
  // A longer message (all its fragments together) ends the connection.
  std::size_t max_message_bytes = kMaxMessageBytes;
  // A ping goes out when the connection carried nothing in one direction
  // for this long, well within the idle limits of proxies (commonly 60 s);
  // a connection that then brought nothing for twice this long fails as a
  // read does.
  std::chrono::milliseconds idle_ping = idle_ping_period();
};

class WebSocket {
 public:
  // Opens the TCP connection (and TLS), performs the opening handshake and
  // follows its redirects.
  [[nodiscard]] static Result<std::unique_ptr<WebSocket>> connect(std::string_view url,
                                                    const ConnectOptions& options = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next frame: a whole text or binary message (fragments joined), or a
  // ping, pong or close frame. When the time-out passes or the socket is
  // woken first, kind is TimedOut; a partly received frame is kept for the
  // next call. A failed read (including an end of the stream without a close
  // frame, and a server gone silent: see ConnectOptions::idle_ping) is an
  // error; after a close frame every read fails. The idle pings go out from
  // here.
  [[nodiscard]] Result<Frame> read(std::chrono::milliseconds timeout);

  // Each writes one whole frame and returns once it is handed to the socket.
  [[nodiscard]] Result<void> send_text(std::string_view text);
  [[nodiscard]] Result<void> send_pong(std::string_view payload);

  // Makes a pending (or the next) read return at once. Any thread, any
  // time, also after the socket is gone (through waker()).
  void wake() { waker_->wake(); }
  const std::shared_ptr<platform::WakeEvent>& waker() const { return waker_; }

  // Drops the connection without a closing handshake. Later sends and reads fail.
  void close();

  // Where the handshake ended up, after redirects.
  const WsUrl& url() const;

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<platform::WakeEvent> waker_;
};

}  // namespace tc::server::ws
