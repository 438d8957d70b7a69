/*
 * Converts bytes to and from padded Base64, compares byte strings without an early exit at a
 * difference, and makes random UUIDs. Encoder and decoder share one alphabet, from which the
 * reverse table is built at compile time. UUIDs take their bytes from a per-thread pool that is
 * refilled once used up.
 */
#include "common/crypto.h"

#include <array>
#include <cstring>

namespace tc {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. '=' is -1 too, so the decoder has
// to admit padding itself.
constexpr std::array<signed char, 256> base64_values() {
  std::array<signed char, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
  return v;
}
constexpr auto kBase64Values = base64_values();

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve(4 * ((data.size() + 2) / 3));
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(data[i])); };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], kBase64[(n >> 6) & 63], kBase64[n & 63]};
  }
  if (data.size() - i == 1) {
    unsigned n = byte(i) << 16;
    out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], '=', '='};
  } else if (data.size() - i == 2) {
    unsigned n = byte(i) << 16 | byte(i + 1) << 8;
    out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], kBase64[(n >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    unsigned n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = kBase64Values[static_cast<unsigned char>(c)];
      // Padding counts as zero bits only in the last pad places of the final group: "QQ==" gives n
      // = 0x410000 and the single byte 0x41, while "Q=Q=" is rejected.
      if (c == '=' && last && k >= 4 - pad) v = 0;
      if (v < 0) return std::nullopt;
      n = n << 6 | static_cast<unsigned>(v);
    }
    out.push_back(static_cast<char>(n >> 16));
    if (!last || pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (!last || pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so the length itself is not hidden.
  if (a.size() != b.size()) return false;
  // volatile: the compiler may not stop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

std::string uuid_v4() {
  // Drawn in blocks: one system call for many ids (one per task event).
  thread_local unsigned char pool[512];
  // Starts at the end so that a thread's first call fills the pool; 512 bytes then serve 32 ids.
  thread_local std::size_t used = sizeof pool;
  if (used == sizeof pool) {
    random_bytes(pool, sizeof pool);
    used = 0;
  }
  unsigned char b[16];
  std::memcpy(b, pool + used, sizeof b);
  // Wipes the bytes just taken, so that issued ids do not linger in the pool.
  std::memset(pool + used, 0, sizeof b);
  used += sizeof b;
  // Sets the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dashes
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace tc
