// The WebSocket client's frame decoder, its handshake reader, its URL readers
// and the parse of each text message, on the input directly: no socket, so a
// run tries many more inputs than one through a loopback connection would.
//
// First byte: bit 0 set, the rest of the input is the server's answer to the
// handshake instead; bits 1-2 pick the message size limit; bit 3 set, the
// rest goes out as one text frame, wrapped deep in arrays or objects first;
// bits 4-7 pick how the stream is split into reads (0: all at once), so that
// frames arrive in pieces as a network delivers them.
#include <string>

#include "common/json.h"
#include "fuzz.h"
#include "server/ws_frame.h"
#include "server/ws_handshake.h"
#include "server/ws_url.h"

namespace {

namespace ws = tc::server::ws;

// One unmasked final text frame, as a server sends it.
std::string text_frame(std::string_view payload) {
  std::string f;
  ws::append_frame_header(f, ws::opcode::kText, payload.size(), nullptr);
  return f.append(payload);
}

void decode(std::string_view stream, std::size_t limit, std::size_t piece);

// The answer to a handshake with RFC 6455's sample key (whose Accept value a
// seed carries): a redirect's Location is resolved, and what follows an
// upgrade's head is decoded as frames.
void handshake(std::string_view answer, std::size_t limit, std::size_t piece) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos || end > ws::kMaxHandshakeResponse) return;
  auto verdict = ws::check_handshake_response(answer.substr(0, end + 2), key);
  if (!verdict) return;
  if (*verdict) {
    if (auto base = ws::parse_ws_url("ws://127.0.0.1:1/fuzz")) (void)ws::resolve_redirect(*base, **verdict);
    return;
  }
  decode(answer.substr(end + 4), limit, piece);
}

// Feeds the stream in pieces of `piece` bytes (0: at once) and takes every
// frame after each, as the connection does, until the stream ends.
void decode(std::string_view stream, std::size_t limit, std::size_t piece) {
  ws::FrameDecoder decoder(limit);
  bool closed = false;
  while (!stream.empty() && !closed) {
    std::size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size());
    decoder.feed(stream.substr(0, n));
    stream.remove_prefix(n);
    for (;;) {
      auto frame = decoder.next();
      if (!frame) {
        auto again = decoder.next();
        tc::fuzz::check(!again && again.error().plain() == frame.error().plain(), "a broken stream stays broken");
        return;
      }
      if (!*frame) break;
      tc::fuzz::check((*frame)->payload.size() <= limit || (*frame)->kind == ws::FrameKind::Close ||
                          (*frame)->kind == ws::FrameKind::Ping || (*frame)->kind == ws::FrameKind::Pong,
                      "no message over the limit");
      if ((*frame)->kind == ws::FrameKind::Text) {
        // As the connection does with every text message.
        auto message = tc::parse_json((*frame)->payload);
        if (message) {
          tc::fuzz::check(tc::json_nesting_depth((*frame)->payload) <= tc::kMaxJsonDepth, "nothing too deep is parsed");
          tc::dump_compact(*message);
        }
      }
      if ((*frame)->kind == ws::FrameKind::Close) closed = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The URL readers on their own.
  (void)ws::parse_ws_url(rest);
  if (auto base = ws::parse_ws_url("ws://127.0.0.1:1/a/b?c")) (void)ws::resolve_redirect(*base, rest);

  const std::size_t limits[] = {std::size_t{64} << 20, 125, 1, 70000};
  const std::size_t pieces[] = {0, 1, 2, 3, 5, 7, 10, 13, 64, 127, 300, 1000, 4096, 16384, 65536, 9};
  const std::size_t limit = limits[(data[0] >> 1) & 3];
  const std::size_t piece = pieces[data[0] >> 4];
  if (data[0] & 1) {
    handshake(rest, limit, piece);
    return 0;
  }
  std::string bytes(rest);
  if (data[0] & 8) {
    auto in = tc::fuzz::with_deep_form(data + 1, size - 1);
    bytes = text_frame(in.deep.empty() ? in.text : std::string_view(in.deep));
  }
  decode(bytes, limit, piece);
  return 0;
}
