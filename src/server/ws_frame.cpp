// The decoder reads a frame's header only once the bytes for it are there and
// takes the frame once its whole payload is, so it can be fed any split of
// the stream; what a read did not finish stays in the buffer, which is
// compacted when it has been used up or its consumed front grows large. The
// size limit is checked on the header, before the payload arrives, so a
// server cannot make the client buffer a frame it will refuse anyway.
#include "server/ws_frame.h"

#include <cstring>

#include "common/utf8.h"

namespace tc::server::ws {
namespace {

// The front of the buffer that was already taken is dropped once it is this large.
constexpr std::size_t kCompactAt = 64 * 1024;

}  // namespace

void append_frame_header(std::string& out, std::uint8_t opcode, std::size_t n, const unsigned char* mask, bool fin) {
  const char masked = mask ? static_cast<char>(0x80) : 0;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(masked | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(masked | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(masked | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  if (mask) out.append(reinterpret_cast<const char*>(mask), 4);
}

// Eight bytes at a time, as masking a large reply byte by byte held the
// connection loop for milliseconds.
void apply_mask(char* dst, const char* src, std::size_t n, const unsigned char mask[4], std::size_t offset) {
  unsigned char rotated[8];
  for (std::size_t k = 0; k < 8; ++k) rotated[k] = mask[(offset + k) & 3];
  std::uint64_t word_mask = 0;
  std::memcpy(&word_mask, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, src + i, 8);
    word ^= word_mask;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ static_cast<char>(rotated[i & 7]));
}

void FrameDecoder::feed(std::string_view bytes) {
  if (in_pos_ > 0 && (in_pos_ == in_.size() || in_pos_ >= kCompactAt)) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  in_.append(bytes);
}

std::unexpected<Error> FrameDecoder::stream_error(std::string message) {
  error_ = message;
  return fail(std::move(message));
}

std::unexpected<Error> FrameDecoder::protocol_error(const char* what) {
  return stream_error(std::string("websocket protocol error: ") + what);
}

Result<std::optional<Frame>> FrameDecoder::next() {
  if (error_) return fail(*error_);
  if (closed_) return std::optional<Frame>{};
  for (;;) {
    std::size_t avail = in_.size() - in_pos_;
    if (avail < 2) return std::optional<Frame>{};
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + in_pos_);
    bool fin = p[0] & 0x80;
    std::uint8_t op = p[0] & 0x0F;
    if (p[0] & 0x70) return protocol_error("reserved bits set");
    if (p[1] & 0x80) return protocol_error("masked frame from the server");
    std::uint64_t len = p[1] & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
      if (avail < 4) return std::optional<Frame>{};
      len = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
      header = 4;
    } else if (len == 127) {
      if (avail < 10) return std::optional<Frame>{};
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      header = 10;
    }
    bool control = op & 0x08;
    if (control) {
      if (op != 0x8 && op != 0x9 && op != 0xA) return protocol_error("unknown opcode");
      if (!fin) return protocol_error("fragmented control frame");
      if (len > kMaxControlPayload) return protocol_error("control frame longer than 125 bytes");
    } else {
      if (op > 0x2) return protocol_error("unknown opcode");
      if (op == 0 && !assembling_) return protocol_error("continuation frame outside a fragmented message");
      if (op != 0 && assembling_) return protocol_error("new message inside a fragmented message");
      std::uint64_t total = (op == 0 ? message_.size() : 0);
      if (len > max_message_bytes_ || total + len > max_message_bytes_)
        return stream_error("websocket message exceeds the limit of " + std::to_string(max_message_bytes_) +
                            " bytes");
    }
    if (avail - header < len) return std::optional<Frame>{};
    std::string_view payload(in_.data() + in_pos_ + header, static_cast<std::size_t>(len));
    in_pos_ += header + static_cast<std::size_t>(len);

    switch (op) {
      case 0x9:
        return std::optional<Frame>(Frame{FrameKind::Ping, std::string(payload), std::nullopt});
      case 0xA:
        return std::optional<Frame>(Frame{FrameKind::Pong, std::string(payload), std::nullopt});
      case 0x8: {
        Frame f{FrameKind::Close, {}, std::nullopt};
        if (payload.size() == 1) return protocol_error("close frame with a one-byte payload");
        if (payload.size() >= 2) {
          f.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                    static_cast<unsigned char>(payload[1]));
          f.payload = to_valid_utf8(payload.substr(2));
        }
        closed_ = true;
        return std::optional<Frame>(std::move(f));
      }
      case 0x1:
      case 0x2: {
        FrameKind kind = op == 0x1 ? FrameKind::Text : FrameKind::Binary;
        if (!fin) {
          assembling_ = true;
          message_kind_ = kind;
          message_.assign(payload);
          continue;
        }
        if (kind == FrameKind::Text && !is_valid_utf8(payload))
          return stream_error("websocket text message is not valid UTF-8");
        return std::optional<Frame>(Frame{kind, std::string(payload), std::nullopt});
      }
      default: {  // continuation
        message_.append(payload);
        if (!fin) continue;
        assembling_ = false;
        Frame f{message_kind_, std::move(message_), std::nullopt};
        message_.clear();
        if (f.kind == FrameKind::Text && !is_valid_utf8(f.payload))
          return stream_error("websocket text message is not valid UTF-8");
        return std::optional<Frame>(std::move(f));
      }
    }
  }
}

}  // namespace tc::server::ws
