// The WebSocket frame codec (RFC 6455), without a socket: the header and
// masking of the frames the client sends, and a decoder that is fed the
// server's bytes as they arrive and cuts whole frames out of them, keeping a
// partial frame (and a fragmented message) until the rest comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tc::server::ws {

enum class FrameKind { Text, Binary, Ping, Pong, Close, TimedOut };

struct Frame {
  FrameKind kind = FrameKind::TimedOut;
  // The message (text or bytes), the control payload, or a close frame's reason.
  std::string payload;
  // A close frame's status code, when it carried one.
  std::optional<std::uint16_t> close_code;
};

namespace opcode {
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;
}  // namespace opcode

// Control frames carry at most this much.
inline constexpr std::size_t kMaxControlPayload = 125;

// Appends the header of a frame of `payload_size` bytes: masked with `mask`
// as a client sends it, or without (nullptr) as a server does.
void append_frame_header(std::string& out, std::uint8_t opcode, std::size_t payload_size,
                         const unsigned char* mask, bool fin = true);

// dst = src XOR the mask, starting `offset` bytes into the payload (so a
// payload can be masked a piece at a time). dst may be src.
void apply_mask(char* dst, const char* src, std::size_t n, const unsigned char mask[4], std::size_t offset);

// Turns the server's byte stream into frames: whole text and binary messages
// (fragments joined), pings, pongs and close frames. Masked or malformed
// frames, text that is not UTF-8 and messages over the limit are errors;
// after an error, or a close frame, it yields nothing more.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // Appends bytes received.
  void feed(std::string_view bytes);
  // The next whole frame of the bytes fed so far, nullopt until one is
  // complete; after an error, that error again.
  [[nodiscard]] Result<std::optional<Frame>> next();
  // Part of a frame, or of a fragmented message, waits for more bytes.
  bool mid_frame() const { return in_.size() > in_pos_ || assembling_; }

 private:
  std::unexpected<Error> stream_error(std::string message);
  std::unexpected<Error> protocol_error(const char* what);

  std::size_t max_message_bytes_;
  std::string in_;  // bytes fed not yet taken as frames, from in_pos_
  std::size_t in_pos_ = 0;
  bool assembling_ = false;  // inside a fragmented message
  FrameKind message_kind_ = FrameKind::Text;
  std::string message_;
  bool closed_ = false;
  std::optional<std::string> error_;
};

}  // namespace tc::server::ws
