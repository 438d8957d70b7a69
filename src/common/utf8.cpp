/*
 * Checks, repairs and converts text between UTF-8 and UTF-16. One strict classifier,
 * sequence_length, decides whether a well-formed sequence starts at a byte; validation, repair and
 * the decoder to UTF-16 all advance by its answer, so they agree on what is ill-formed. In the
 * other direction surrogate pairs are joined into code points and handed to one encoder,
 * append_utf8. The two conversions from UTF-16 differ in what they do with an unpaired surrogate:
 * one keeps it as three bytes, the other writes U+FFFD.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace tc {
namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  // char may be signed, so without the cast a byte such as 0xE2 would be negative and miss every
  // range below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Leads C0 and C1 could only spell values below 0x80, which one byte already holds, so two-byte
  // leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 > 0x9F) return 0;   // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // F0 80..8F would spell a value below 0x10000, which fits three bytes.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // F4 90 and up would lie above U+10FFFF, the last code point.
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    // Plain ASCII 32, then eight bytes at a time: most text is mostly that.
    for (std::uint64_t w[4]; i + 32 <= n; i += 32) {
      std::memcpy(w, p + i, 32);
      // The mask tests the top bit of all eight bytes in a word at once. On a hit i stays at the
      // block's start, and the eight-byte loop narrows the place down.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
    }
    for (std::uint64_t word; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
    }
    if (i >= n) break;
    // Here i is at a word that holds a non-ASCII byte or within the last seven bytes. One sequence
    // is checked, then the fast loops are tried again.
    std::size_t len = sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  // Valid text (nearly all of it) is copied whole; otherwise the valid runs
  // between the bad bytes are.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t run = 0;  // start of the valid bytes not copied yet
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_length(text, i);
    if (len != 0) {
      i += len;
      continue;
    }
    // The run is empty when two bad sequences touch, and then nothing is copied.
    out.append(text, run, i - run);
    out += "\xEF\xBF\xBD";
    // Skip the maximal invalid prefix: the lead byte and any continuation bytes after it.
    ++i;
    // For E2 82 41 the lead E2 fails, 82 is skipped with it and 41 stops the loop: one U+FFFD,
    // then "A".
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && sequence_length(text, i) == 0)
      ++i;
    run = i;
  }
  out.append(text, run, text.size() - run);
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // The lead byte carries the top bits and each later byte six more: U+20AC takes the three-byte
    // branch and gives E2 82 AC.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_wtf8(std::string& out, std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++i steps over the second
      // unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence gives more units than it has bytes (four bytes give two
  // units).
  out.reserve(text.size());
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_length(text, i);
    // ED A0..BF xx: a surrogate's own three bytes, kept as that surrogate.
    if (len == 0 && b(i) == 0xED && i + 2 < text.size() && (b(i + 1) & 0xE0) == 0xA0 && (b(i + 2) & 0xC0) == 0x80)
      len = 3;
    if (len == 0) {
      // The maximal invalid prefix becomes one U+FFFD, as in to_valid_utf8.
      out.push_back(u'\uFFFD');
      ++i;
      while (i < text.size() && (b(i) & 0xC0) == 0x80 && sequence_length(text, i) == 0) ++i;
      continue;
    }
    char32_t c = b(i);
    if (len == 2) c = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    if (len == 3) c = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (len == 4)
      c = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += len;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // The inverse of the pair formula: 0x1F600 leaves 0xF600, whose upper ten bits give D83D and
      // lower ten DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Reached by a high surrogate with no low one after it and by a low one on its own.
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace tc
