/*
 * Finds where Unicode white space lies in UTF-8 text and cuts the text there without copying. Both
 * public functions step through whole characters with decode_at and ask is_white_space about each
 * one; trim_unicode also walks backwards through start_before. The results are views into the
 * caller's buffer, so that buffer must outlive them.
 */
#include "journal/text.h"

#include <cstdint>

namespace tc {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character at `i` of valid UTF-8; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // A lead byte with nothing after it counts as one character, so no read passes the end. len is
  // at least 1 on every path, which keeps the callers' loops moving.
  if (c < 0x80 || i + 1 >= s.size()) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    // For the bytes C2 A0, (0x02 << 6) | 0x20 gives 0xA0, the no-break space.
    return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0 && i + 2 < s.size()) {
    len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (i + 3 < s.size()) {
    len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
  }
  len = 1;
  return c;
}

// Start of the character that ends at `end` (exclusive).
std::size_t start_before(std::string_view s, std::size_t end) {
  // Needs end > 0. It steps back over continuation bytes, at most three of them: with E3 80 80 and
  // end 3, i goes 2, 1, 0 and stops at the lead byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = start_before(text, end);
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t len = 0;
    bool space = is_white_space(decode_at(text, i, len));
    // Only the first space after a word closes it, so a run of spaces yields no empty words.
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  // A word that reaches the end of the text has no space after it to close it in the loop.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace tc
