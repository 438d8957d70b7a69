// The frame codec on its own: what the server's bytes decode to however the
// network splits them, the frame rules, and the client's frame header and mask.
#include "server/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tc::server::ws {
namespace {

// An unmasked frame as a server sends it.
std::string server_frame(int opcode, std::string_view payload, bool fin = true) {
  // The null mask gives a header without mask bit or key, so the payload can follow it unchanged.
  std::string f;
  append_frame_header(f, static_cast<std::uint8_t>(opcode), payload.size(), nullptr, fin);
  return f.append(payload);
}

// Sums a frame up as kind, payload size, the first 12 bytes and, if there is one, the close code,
// so that long payloads stay readable in a failure. The 20 bytes "frag-a|frag-b|frag-c" become
// "text:20:frag-a|frag-".
std::string describe(const Frame& f) {
  // Indexed by the numeric value of the frame's kind, so the order here must follow that
  // enumeration.
  static const char* kinds[] = {"text", "binary", "ping", "pong", "close", "timed-out"};
  std::string out = kinds[static_cast<int>(f.kind)];
  out += ":" + std::to_string(f.payload.size()) + ":" + f.payload.substr(0, 12);
  if (f.close_code) out += ":" + std::to_string(*f.close_code);
  return out;
}

// Everything the decoder yields when fed `stream` in pieces of `piece` bytes
// (0: at once), ending with the error text if there is one.
std::vector<std::string> decode(std::string_view stream, std::size_t piece, std::size_t limit = 1 << 20) {
  FrameDecoder decoder(limit);
  std::vector<std::string> out;
  while (!stream.empty()) {
    std::size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size());
    decoder.feed(stream.substr(0, n));
    stream.remove_prefix(n);
    // One piece can complete several frames, so the decoder is drained before the next piece is
    // fed. next() has three outcomes: an error, an empty value when more bytes are needed, or a
    // frame.
    for (;;) {
      auto f = decoder.next();
      if (!f) {
        out.push_back("error: " + f.error().plain());
        auto again = decoder.next();
        EXPECT_TRUE(!again && again.error().plain() == f.error().plain()) << "a broken stream stays broken";
        return out;
      }
      if (!*f) break;
      out.push_back(describe(**f));
    }
  }
  return out;
}

TEST(FrameDecoder, YieldsTheSameFramesHoweverTheStreamIsSplit) {
  std::string big(70000, 'b');
  // The ping sits between the fragments of a text message and is expected before it, since the
  // message is complete only at its last fragment. The 300-byte and 70000-byte payloads need the
  // 16-bit and 64-bit length fields. The close payload starts with 0x03e8, which is 1000, and its
  // literal is split because "b" would otherwise be read as part of the hex escape.
  std::string stream = server_frame(1, "hello") + server_frame(1, "frag-a|", false) + server_frame(9, "between") +
                       server_frame(0, "frag-b|", false) + server_frame(0, "frag-c") + server_frame(2, std::string(300, 'y')) +
                       server_frame(1, big) + server_frame(10, "") + server_frame(8, std::string("\x03\xe8" "bye", 5));
  const std::vector<std::string> expect = {"text:5:hello",           "ping:7:between",
                                           "text:20:frag-a|frag-",   "binary:300:yyyyyyyyyyyy",
                                           "text:70000:bbbbbbbbbbbb", "pong:0:",
                                           "close:3:bye:1000"};
  // A piece of 1 cuts through every header and length field, while 65536 still splits the
  // 70000-byte frame.
  for (std::size_t piece : {0, 1, 2, 3, 7, 125, 4096, 65536}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(decode(stream, piece), expect);
  }
  // A frame or a message cut short is waiting for its rest.
  for (const std::string& partial : {server_frame(1, "abc").substr(0, 3), server_frame(1, "a", false)}) {
    // The first input is a 5-byte frame cut to its 2 header bytes and one byte of payload. The
    // second is a whole frame without FIN, so its message is still open. Neither is an error, and
    // both count as mid-frame.
    FrameDecoder decoder(100);
    decoder.feed(partial);
    auto f = decoder.next();
    ASSERT_TRUE(f && !*f);
    EXPECT_TRUE(decoder.mid_frame());
  }
  // Nothing after a close frame.
  EXPECT_EQ(decode(server_frame(8, "") + server_frame(1, "late"), 0), std::vector<std::string>{"close:0:"});
}

// Each case is a stream the decoder must refuse with exactly the given text. The streams with zero
// bytes in them are built with an explicit length, as a plain literal would end at the first zero.
// The oversized header announces 2^32 bytes against a limit of 1048576, and the fragmented one
// reaches 60 + 60 = 120 against 100.
TEST(FrameDecoder, RefusesWhatTheRulesForbid) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t limit;
    const char* error;
  } cases[] = {
      {"reserved bits", std::string("\xc1\x00", 2), 1 << 20, "websocket protocol error: reserved bits set"},
      {"masked", std::string("\x81\x81\x00\x00\x00\x00x", 7), 1 << 20,
       "websocket protocol error: masked frame from the server"},
      {"unknown data opcode", server_frame(3, ""), 1 << 20, "websocket protocol error: unknown opcode"},
      {"unknown control opcode", server_frame(0xB, ""), 1 << 20, "websocket protocol error: unknown opcode"},
      {"fragmented control", server_frame(9, "p", false), 1 << 20, "websocket protocol error: fragmented control frame"},
      {"long control", server_frame(9, std::string(126, 'p')), 1 << 20,
       "websocket protocol error: control frame longer than 125 bytes"},
      {"stray continuation", server_frame(0, "x"), 1 << 20,
       "websocket protocol error: continuation frame outside a fragmented message"},
      {"message inside a message", server_frame(1, "a", false) + server_frame(1, "b"), 1 << 20,
       "websocket protocol error: new message inside a fragmented message"},
      {"one-byte close", server_frame(8, "x"), 1 << 20, "websocket protocol error: close frame with a one-byte payload"},
      {"invalid UTF-8", server_frame(1, "\xc3\x28"), 1 << 20, "websocket text message is not valid UTF-8"},
      {"invalid UTF-8 across fragments", server_frame(1, "\xc3", false) + server_frame(0, "\x28"), 1 << 20,
       "websocket text message is not valid UTF-8"},
      // The limit is checked on the header, before any payload arrives.
      {"over the limit", std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10), 1 << 20,
       "websocket message exceeds the limit of 1048576 bytes"},
      {"over the limit in fragments", server_frame(2, std::string(60, 'a'), false) + server_frame(0, std::string(60, 'b')),
       100, "websocket message exceeds the limit of 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed at once and byte by byte, the stream must end in the same error, which decode() puts
    // last.
    for (std::size_t piece : {0, 1}) {
      auto got = decode(c.stream, piece, c.limit);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), std::string("error: ") + c.error);
    }
  }
  // Control frames are not held to the message limit; a message of exactly it passes.
  EXPECT_EQ(decode(server_frame(9, std::string(100, 'p')) + server_frame(2, std::string(10, 'z')), 0, 10),
            (std::vector<std::string>{"ping:100:pppppppppppp", "binary:10:zzzzzzzzzz"}));
}

// Checks the header bytes at each change of length encoding. With the mask bit 0x80 set, a size of
// 125 fits the second byte as 0xfd; 126 gives the marker 0xfe and two length bytes, 00 7e; 65536
// gives 0xff and eight length bytes. The most significant byte comes first.
TEST(FrameEncoder, HeadersAndMasksAsTheServerReadsThem) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  struct Case {
    std::size_t size;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x80", 2)},
      {125, std::string("\x81\xfd", 2)},
      {126, std::string("\x81\xfe\x00\x7e", 4)},
      {65535, std::string("\x81\xfe\xff\xff", 4)},
      {65536, std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string out;
    append_frame_header(out, opcode::kText, c.size, mask);
    // The four key bytes come straight after the length.
    EXPECT_EQ(out, c.header + "\x12\x34\x56\x78");
  }
  std::string pong;
  append_frame_header(pong, opcode::kPong, 3, mask);
  // 0x8a is FIN with opcode 10, and 0x83 is the mask bit with length 3.
  EXPECT_EQ(pong.substr(0, 2), std::string("\x8a\x83", 2));
  // As a server sends them: no mask bit, no key, and a fragment without FIN.
  std::string server;
  append_frame_header(server, opcode::kText, 70000, nullptr, false);
  // The first byte is 0x01, text without FIN; 0x7f announces eight length bytes, and 0x11170 is
  // 70000.
  EXPECT_EQ(server, std::string("\x01\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));

  // Masked in pieces at odd offsets, it is what one pass gives; masking twice restores it.
  std::string payload(1000, '\0');
  // The bytes vary with their position, so a mask applied at the wrong offset shows up in the
  // comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  std::string whole(payload.size(), '\0');
  apply_mask(whole.data(), payload.data(), payload.size(), mask, 0);
  for (std::size_t i = 0; i < payload.size(); ++i)
    ASSERT_EQ(static_cast<unsigned char>(whole[i]), static_cast<unsigned char>(payload[i]) ^ mask[i % 4]) << i;
  std::string pieces(payload.size(), '\0');
  // The steps grow as 1, 4, 13, 40 and so on, so the pieces start at 0, 1, 5, 18, 58, 179 and 543.
  // These cover all four positions within the key, and the last argument tells apply_mask where in
  // the payload a piece begins.
  for (std::size_t done = 0, step = 1; done < payload.size(); done += step, step = step * 3 + 1) {
    std::size_t n = std::min(step, payload.size() - done);
    apply_mask(pieces.data() + done, payload.data() + done, n, mask, done);
  }
  EXPECT_EQ(pieces, whole);
  // Source and destination are the same buffer here, so this also checks masking in place.
  apply_mask(pieces.data(), pieces.data(), pieces.size(), mask, 0);
  EXPECT_EQ(pieces, payload);
}

}  // namespace
}  // namespace tc::server::ws
