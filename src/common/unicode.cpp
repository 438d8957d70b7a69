/*
 * Decodes UTF-8 one code point at a time and builds white-space trimming and splitting on that,
 * next to case helpers that touch ASCII letters only. The trimming and splitting loops move by a
 * byte index that decode_utf8_at advances by at least one, so they end on malformed input too. The
 * views they return point into the caller's text, which must outlive them.
 */
#include "common/unicode.h"

namespace tc {

// `i` must be below s.size(), as the first byte is read without a check.
char32_t decode_utf8_at(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 110xxxxx starts 2 bytes, 1110xxxx 3 and 11110xxx 4. A 0 marks
  // a byte that cannot start a character, such as a continuation byte.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto n = static_cast<unsigned char>(s[i + k]);
    if ((n & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded by the next
      // call: C3 41 gives U+FFFD, then "A".
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3, and (3 << 6) | 0x29 makes U+00E9.
    c = (c << 6) | (n & 0x3F);
  }
  i += len;
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(decode_utf8_at(text, next))) break;
    begin = next;
  }
  // The end of the last character that is not white space.
  std::size_t end = begin, i = begin;
  // Walks forward over the whole rest, as characters can be decoded only from their first byte.
  // For " a b " begin is 1 and end stops at 4, behind the "b", so the inner blank stays. Text of
  // white space alone leaves end equal to begin, an empty view.
  while (i < text.size()) {
    char32_t c = decode_utf8_at(text, i);
    if (!is_unicode_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t at = i;
    bool space = is_unicode_space(decode_utf8_at(text, i));
    // word_start is npos between words, so runs of white space yield no empty words: " ab  c"
    // gives "ab" and "c".
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// The bytes of multi-byte characters lie outside A-Z, so UTF-8 text stays intact and the locale
// plays no part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_lower_equals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only `text` is folded, so a capital letter in `lower` can never match.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool ascii_lower_starts_with(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && ascii_lower_equals(text.substr(0, lower.size()), lower);
}

bool ascii_lower_ends_with(std::string_view text, std::string_view lower) {
  // The length test must come first, since the subtraction would wrap round for a text shorter
  // than `lower`.
  return text.size() >= lower.size() && ascii_lower_equals(text.substr(text.size() - lower.size()), lower);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace tc
