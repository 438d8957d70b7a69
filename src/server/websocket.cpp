// How the client works: one non-blocking connection (the transport: a socket,
// TLS on top for wss://), every wait with a deadline, so that every call has
// a time limit. Bytes read go to the frame decoder (ws_frame.h), which cuts
// whole frames out of them and keeps a partial one; fill() waits for more
// bytes or for the waker, which is how a message queued by another thread
// ends a pending read at once. Every frame sent is masked with bytes from a
// random pool and written whole before the call returns. Once the stream
// broke, every later call fails with the same error: a half-read frame
// cannot be resumed. read() also keeps an idle connection alive: its wait
// ends when a ping is due, so a dead peer or a proxy's idle limit is met by a
// ping and, without an answer, a failed read that the run loop reconnects
// after.
#include "server/websocket.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "server/ws_handshake.h"
#include "server/ws_transport.h"

namespace tc::server::ws {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// How much of a frame's payload is masked at a time before it is written.
constexpr std::size_t kMaskPiece = 256 * 1024;

// "16 s", or "400 ms" for a period a test shortened.
std::string period_text(std::chrono::milliseconds period) {
  auto ms = period.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::chrono::milliseconds idle_ping_period() {
  const auto fallback = static_cast<std::uint64_t>(kIdlePing.count());
  const auto ms = env_plus_digits("TESSARYN_WS_PING_MS", fallback, fallback);
  return std::max(std::chrono::milliseconds(ms), kMinIdlePing);
}

// ---------------------------------------------------------------- connection

struct WebSocket::Impl {
  WsUrl url;
  ConnectOptions options;
  std::unique_ptr<Transport> transport;
  std::shared_ptr<platform::WakeEvent> waker;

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
    if (transport) transport->close();
  }

  bool is_open() const { return transport && !transport->is_closed() && !closed; }

  Result<void> write_all(std::string_view data, Clock::time_point deadline, const char* what) {
    std::size_t off = 0;
    while (off < data.size()) {
      std::size_t put = 0;
      std::string err;
      Io io = transport->write_some(data.data() + off, data.size() - off, put, err);
      if (io == Io::Ok) {
        off += put;
        continue;
      }
      if (io == Io::Failed || io == Io::Eof) return fail(std::string(what) + ": " + err);
      if (!transport->wait(io, deadline)) return fail(std::string(what) + ": timed out");
    }
    return {};
  }

  // ---- opening handshake

  // Performs one request; the Location of a redirect, or nullopt once upgraded.
  Result<std::optional<std::string>> open(Clock::time_point deadline) {
    TC_ASSIGN(transport, Transport::open(url, deadline));

    std::string key = new_handshake_key();
    TC_TRY(write_all(handshake_request(url, key), deadline, "failed to send the websocket handshake"));

    // The head is read into the same buffer as what follows it: a server may
    // send its first frames in the same segment.
    std::string in;
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      std::size_t got = 0;
      std::string err;
      Io io = transport->read_some(chunk.data(), chunk.size(), got, err);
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
      if (!transport->wait(io, deadline)) return fail("websocket handshake timed out");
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
    if (!is_open()) return fail("websocket connection is closed");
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
      TC_ASSIGN(Wait wait, transport->wait_or_wake(want_write, *waker, deadline));
      if (wait == Wait::TimedOut) return Fill::TimedOut;
      if (wait == Wait::Woken) return Fill::Woken;
      std::size_t got = 0;
      std::string err;
      Io io = transport->read_some(chunk.data(), chunk.size(), got, err);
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
  auto waker = std::make_shared<platform::WakeEvent>();
  if (!waker->ok()) return fail(last_os_error().context("failed to create the websocket wake-up"));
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
  if (!s.is_open()) return fail("websocket connection is closed");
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
