/*
 * Reads JSON strictly, byte by byte, with one cursor (i_) that the methods share and move forward.
 * The parse methods build values, while the ignore methods walk the same grammar and build
 * nothing. The free readers at the end skip blanks, look at the first byte and then either read
 * the value or let invalid_type describe what was found instead. Many methods expect the byte that
 * introduces their part to be already eaten (an opening quote, a minus sign) or still waiting (the
 * '.' or 'e' of a number), so the order of eat and call matters.
 */
#include "config/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace tc::config {
namespace {

// Powers of ten as the nearest doubles, for the number reader.
const std::array<double, 309>& powers_of_ten() {
  // Built once, on the first call. 1e308 is the largest power of ten a double holds, so the index
  // is the exponent itself, 0 to 308.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i <= 308; ++i) {
      std::string text = "1e" + std::to_string(i);
      std::from_chars(text.data(), text.data() + text.size(), t[static_cast<std::size_t>(i)]);
    }
    return t;
  }();
  return table;
}

// A double as a plain decimal: the shortest digits that read back as the same
// value, padded with zeros, never an exponent ("1000", "0.001", "-0").
std::string plain_decimal(double value) {
  // -0 compares equal to 0, so only the sign bit tells them apart.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  // The scientific form has one fixed shape to take apart: 1500 comes as "1.5e+03", giving digits
  // "15" and exponent 3. The sign is left out here and put back below.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars does not accept a leading '+'.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  long point = exponent + 1;  // digits before the decimal point
  long n = static_cast<long>(digits.size());
  std::string out = value < 0 ? "-" : "";
  // 0.001 has digits "1" and exponent -3, so point is -2 and two zeros go between "0." and the
  // digit.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // 12.5 has digits "125" and point 2: "12", the dot, then "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Covers control characters, combining marks, zero-width and direction marks, and private-use
// ranges: characters that would be invisible in a message or alter the text around them.
bool not_printable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
         (c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000;
}

// A text in double quotes with the escapes a developer's debug print uses:
// \" \\ \t \r \n \0, and \u{hex} for other invisible characters.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Repaired first, so the loop below can trust each lead byte for its length and read the
  // following bytes without bounds checks.
  std::string safe = to_valid_utf8(text);
  for (std::size_t i = 0; i < safe.size();) {
    auto b0 = static_cast<unsigned char>(safe[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(safe[i + k]) & 0x3F);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (not_printable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(safe, i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Its callers never pass a surrogate: parse_escape refuses a lone one and joins a pair first, so
// what is written here is valid UTF-8.
void push_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}


// Tells whether value * 10 + digit would pass 64 bits, without computing it. The limit divides
// into 1844674407370955161 and a last digit of 5, so 18446744073709551615 still fits and a final 6
// does not.
bool u64_overflows(std::uint64_t value, std::uint64_t digit) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  return value >= kMax / 10 && (value > kMax / 10 || digit > kMax % 10);
}

}  // namespace

std::string Number::unexpected() const {
  switch (kind) {
    case Unsigned: return "integer `" + std::to_string(u) + "`";
    case Signed: return "integer `" + std::to_string(i) + "`";
    case Float: break;
  }
  return "floating point `" + plain_decimal(f) + "`";
}

ReadError Reader::at(std::size_t index, std::string_view message) const {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return ReadError{std::string(message), true, line, index - start_of_line};
}

std::optional<unsigned char> Reader::peek() const {
  if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
  return std::nullopt;
}

// At the end of the text the cursor stays where it is, so asking again gives nullopt again.
std::optional<unsigned char> Reader::next() {
  auto c = peek();
  if (c) ++i_;
  return c;
}

// Skips the four blanks JSON allows. The byte returned is not eaten, so the caller can decide by
// it and then call eat.
std::optional<unsigned char> Reader::skip_blanks() {
  while (auto c = peek()) {
    if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
      eat();
    } else {
      return c;
    }
  }
  return std::nullopt;
}

R<void> Reader::end() {
  if (skip_blanks()) return peek_err(kTrailingCharacters);
  return {};
}

// The caller has already eaten the first letter, hence "ull" for null. A byte that does not match
// is eaten before the error is made.
R<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) return err(kEofValue);
    if (*c != static_cast<unsigned char>(expected)) return err(kExpectedIdent);
  }
  return {};
}

// Reads exactly four digits in either case, so the value always fits 16 bits: "20ac" gives 0x20AC.
R<std::uint16_t> Reader::decode_hex_escape() {
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    auto c = next();
    if (!c) return err(kEofString);
    int v = -1;
    if (*c >= '0' && *c <= '9') v = *c - '0';
    else if (*c >= 'a' && *c <= 'f') v = *c - 'a' + 10;
    else if (*c >= 'A' && *c <= 'F') v = *c - 'A' + 10;
    if (v < 0) return err(kInvalidEscape);
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

R<unsigned char> Reader::peek_or_eof() {
  auto c = peek();
  if (!c) return err(kEofString);
  return *c;
}

// The backslash is already eaten. The decoded character is appended to out, so out always holds
// finished characters.
R<void> Reader::parse_escape(std::string& out) {
  auto c = next();
  if (!c) return err(kEofString);
  switch (*c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return err(kInvalidEscape);
  }
  RD_ASSIGN(std::uint16_t n, decode_hex_escape());
  // A trailing surrogate cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return err(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  RD_ASSIGN(unsigned char b1, peek_or_eof());
  eat();
  if (b1 != '\\') return err(kUnexpectedEndOfHex);
  RD_ASSIGN(unsigned char b2, peek_or_eof());
  eat();
  if (b2 != 'u') return err(kUnexpectedEndOfHex);
  RD_ASSIGN(std::uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return err(kLoneSurrogate);
  push_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Takes everything up to a quote, a backslash or a control byte in one piece. Bytes from 0x80 up
// pass through unchecked; the callers validate them.
std::string_view Reader::plain_run() {
  std::size_t start = i_;
  while (i_ < s_.size()) {
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i_;
  }
  return s_.substr(start, i_ - start);
}

// The opening quote is already eaten. Plain runs and decoded escapes are gathered until the
// closing quote, which is eaten too.
R<std::string> Reader::parse_str() {
  std::string out;
  while (true) {
    out.append(plain_run());
    if (i_ == s_.size()) return err(kEofString);
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      // Checked once, at the closing quote, so a bad escape or control character anywhere in the
      // string is reported before bad UTF-8.
      if (!is_valid_utf8(out)) return err(kInvalidCodePoint);
      return out;
    }
    if (c == '\\') {
      ++i_;
      RD_TRY(parse_escape(out));
      continue;
    }
    // plain_run stops at three kinds of byte and two are handled above, so this is a raw control
    // character. A line break must be written as \n.
    return err(kControlChar);
  }
}

R<void> Reader::ignore_str() {
  // Bad UTF-8 is only remembered here and reported at the closing quote, the same order of errors
  // as in parse_str.
  bool valid = true;
  while (true) {
    std::string_view run = plain_run();
    // A sequence cannot run across an escape, so each run is checked alone.
    if (check_utf8_ && valid) valid = is_valid_utf8(run);
    if (i_ == s_.size()) return err(kEofString);
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      if (!valid) return err(kInvalidCodePoint);
      return {};
    }
    if (c != '\\') return err(kControlChar);
    ++i_;
    auto e = next();
    if (!e) return err(kEofString);
    switch (*e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      // Four hexadecimal digits are required, but their value is dropped.
      case 'u': RD_TRY(decode_hex_escape()); break;
      default: return err(kInvalidEscape);
    }
  }
}

// Computes significand * 10^exponent with the sign applied last, so that a negative zero keeps its
// sign.
R<double> Reader::from_parts(bool positive, std::uint64_t significand, std::int64_t exponent) {
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  while (true) {
    std::uint64_t magnitude = exponent < 0 ? static_cast<std::uint64_t>(-exponent) : static_cast<std::uint64_t>(exponent);
    if (magnitude < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[magnitude];
        if (std::isinf(f)) return err(kNumberOutOfRange);
      } else {
        // Divides by the positive power instead of multiplying by a negative one: 1.25 arrives as
        // 125 and -2 and becomes 125 / 100, both exact, whereas 0.01 has no exact double.
        f /= pow10[magnitude];
      }
      break;
    }
    // Zero with a huge exponent is still zero, so this comes before the range error. It also ends
    // the loop early for very small numbers: two divisions by 1e308 bring any significand down to
    // zero.
    if (f == 0) break;
    if (exponent >= 0) return err(kNumberOutOfRange);
    // The table has no entry beyond 308, so the scale is applied in steps: 5e-320 is divided by
    // 1e308, leaving exponent -12 for the table.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// The 'e' is still waiting. `starting` is the exponent already owed to the digits: 2.5e3 comes in
// as 25 and -1, ends with exponent 2 and gives 2500.
R<double> Reader::parse_exponent(bool positive, std::uint64_t significand, std::int64_t starting) {
  eat();
  bool positive_exp = true;
  unsigned char sign = peek_or_null();
  if (sign == '+') {
    eat();
  } else if (sign == '-') {
    eat();
    positive_exp = false;
  }
  auto first = next();
  if (!first) return err(kEofValue);
  // At least one digit must follow the sign; a text that stops here gets the end-of-input error
  // instead.
  if (*first < '0' || *first > '9') return err(kInvalidNumber);
  std::int32_t exp = *first - '0';
  while (true) {
    unsigned char c = peek_or_null();
    if (c < '0' || c > '9') break;
    eat();
    std::int32_t digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined behaviour.
    if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
      // Too large to represent: zero stays zero, a tiny number becomes zero.
      if (significand != 0 && positive_exp) return err(kNumberOutOfRange);
      // The remaining digits are still eaten, so that the cursor ends up behind the number.
      while (true) {
        unsigned char d = peek_or_null();
        if (d < '0' || d > '9') break;
        eat();
      }
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  // Added in 64 bits, where the sum cannot overflow, then clamped to the 32-bit range.
  std::int64_t final_exp = positive_exp ? starting + exp : starting - exp;
  final_exp = std::clamp<std::int64_t>(final_exp, INT32_MIN, INT32_MAX);
  return from_parts(positive, significand, final_exp);
}

// The '.' is still waiting. Each digit joins the significand and lowers the exponent by one, so
// 3.14 becomes 314 and -2. exponent_before is above zero when parse_long_integer had to drop
// digits before the point.
R<double> Reader::parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent_before) {
  eat();
  std::int64_t exponent_after = 0;
  while (true) {
    unsigned char c = peek_or_null();
    if (c < '0' || c > '9') break;
    std::uint64_t digit = c - '0';
    // Skipped digits are not in the significand and so are not counted in exponent_after, which
    // keeps the scale right.
    if (u64_overflows(significand, digit)) {
      // Further digits cannot change the double: skip them.
      while (true) {
        unsigned char d = peek_or_null();
        if (d < '0' || d > '9') break;
        eat();
      }
      unsigned char e = peek_or_null();
      if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent_before + exponent_after);
      return from_parts(positive, significand, exponent_before + exponent_after);
    }
    eat();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  // No digit followed the point: "1." at the end of the text is an early end, "1.x" an invalid
  // number.
  if (exponent_after == 0) {
    if (peek()) return peek_err(kInvalidNumber);
    return peek_err(kEofValue);
  }
  unsigned char e = peek_or_null();
  if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent_before + exponent_after);
  return from_parts(positive, significand, exponent_before + exponent_after);
}

// Entered with the first digit that no longer fits still waiting. Each dropped digit raises the
// exponent by one: 18446744073709551616 goes on as 1844674407370955161 with exponent 1.
R<double> Reader::parse_long_integer(bool positive, std::uint64_t significand) {
  std::int64_t exponent = 0;
  while (true) {
    unsigned char c = peek_or_null();
    if (c >= '0' && c <= '9') {
      eat();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return from_parts(positive, significand, exponent);
    }
  }
}

// Decides the kind once the leading digits are read: a '.' or 'e' makes a float, otherwise the
// sign and size choose.
R<Number> Reader::parse_number_tail(bool positive, std::uint64_t significand) {
  unsigned char c = peek_or_null();
  Number n;
  if (c == '.' || c == 'e' || c == 'E') {
    n.kind = Number::Float;
    if (c == '.') {
      RD_ASSIGN(n.f, parse_decimal(positive, significand, 0));
    } else {
      RD_ASSIGN(n.f, parse_exponent(positive, significand, 0));
    }
    return n;
  }
  if (positive) {
    n.u = significand;
    return n;
  }
  // -0 and magnitudes beyond the signed range are floating point.
  auto neg = static_cast<std::int64_t>(0ULL - significand);
  // The negation wraps, and the sign of the result tells the cases apart: 5 gives -5 and stays an
  // integer, 9223372036854775808 just fits as the smallest signed value, and 9223372036854775809
  // comes out positive and becomes a float. 0 stays 0, and so -0 is a float too.
  if (neg >= 0) {
    n.kind = Number::Float;
    n.f = -static_cast<double>(significand);
  } else {
    n.kind = Number::Signed;
    n.i = neg;
  }
  return n;
}

// A minus sign is already eaten by the caller, which passes it on as `positive`.
R<Number> Reader::parse_integer(bool positive) {
  auto first = next();
  if (!first) return err(kEofValue);
  if (*first == '0') {
    unsigned char c = peek_or_null();
    // A leading zero may not be followed by a digit: 01 is refused, while 0, 0.5 and 0e1 go on.
    if (c >= '0' && c <= '9') return peek_err(kInvalidNumber);
    return parse_number_tail(positive, 0);
  }
  if (*first < '1' || *first > '9') return err(kInvalidNumber);
  std::uint64_t significand = *first - '0';
  while (true) {
    unsigned char c = peek_or_null();
    if (c < '0' || c > '9') return parse_number_tail(positive, significand);
    std::uint64_t digit = c - '0';
    if (u64_overflows(significand, digit)) {
      Number n;
      n.kind = Number::Float;
      // The digit has not been eaten yet; parse_long_integer counts it as the first dropped one.
      RD_ASSIGN(n.f, parse_long_integer(positive, significand));
      return n;
    }
    eat();
    significand = significand * 10 + digit;
  }
}

// Checks form only: 1e999 passes here, although from_parts would call it out of range.
R<void> Reader::ignore_exponent() {
  eat();
  unsigned char sign = peek_or_null();
  if (sign == '+' || sign == '-') eat();
  // The end of the text counts as 0, which is no digit, so it gets the invalid-number error.
  unsigned char first = next().value_or(0);
  if (first < '0' || first > '9') return err(kInvalidNumber);
  while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  return {};
}

R<void> Reader::ignore_decimal() {
  eat();
  bool digit = false;
  while (peek_or_null() >= '0' && peek_or_null() <= '9') {
    eat();
    digit = true;
  }
  if (!digit) return peek_err(kInvalidNumber);
  unsigned char e = peek_or_null();
  if (e == 'e' || e == 'E') return ignore_exponent();
  return {};
}

R<void> Reader::ignore_integer() {
  unsigned char first = next().value_or(0);
  if (first == '0') {
    unsigned char c = peek_or_null();
    if (c >= '0' && c <= '9') return peek_err(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  } else {
    return err(kInvalidNumber);
  }
  unsigned char c = peek_or_null();
  if (c == '.') return ignore_decimal();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return {};
}

// Checks one value of any depth without recursion. `enclosing` holds the opener of the innermost
// container and `frames` those around it, outermost first, so a flat list needs no allocation.
// Each round reads one scalar or opener, then handles commas and closers, then an object's next
// key.
R<void> Reader::ignore_value() {
  std::vector<unsigned char> frames;
  std::optional<unsigned char> enclosing;
  while (true) {
    auto peeked = skip_blanks();
    if (!peeked) return peek_err(kEofValue);
    std::optional<unsigned char> frame;
    switch (*peeked) {
      case 'n': eat(); RD_TRY(parse_ident("ull")); break;
      case 't': eat(); RD_TRY(parse_ident("rue")); break;
      case 'f': eat(); RD_TRY(parse_ident("alse")); break;
      case '-': eat(); RD_TRY(ignore_integer()); break;
      case '"': eat(); RD_TRY(ignore_str()); break;
      case '[':
      case '{':
        // In [1,{"a":2}] the inner '{' pushes '[' here, and the closing '}' takes it back below.
        if (enclosing) frames.push_back(*enclosing);
        enclosing.reset();
        eat();
        frame = *peeked;
        break;
      default:
        if (*peeked >= '0' && *peeked <= '9') {
          RD_TRY(ignore_integer());
          break;
        }
        return peek_err(kExpectedValue);
    }

    bool accept_comma;
    unsigned char current;
    // Directly after an opener a closer is allowed but a comma is not; after a value both are.
    if (frame) {
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!frames.empty()) {
      accept_comma = true;
      current = frames.back();
      frames.pop_back();
    } else {
      // A scalar with nothing around it is the whole value.
      return {};
    }

    while (true) {
      auto c = skip_blanks();
      if (!c) return peek_err(current == '[' ? kEofList : kEofObject);
      if (*c == ',' && accept_comma) {
        eat();
        // After a comma another value or key must follow, so a closer there, as in [1,], fails on
        // the next step.
        break;
      }
      bool closes = (*c == ']' && current == '[') || (*c == '}' && current == '{');
      if (!closes) {
        if (accept_comma) return peek_err(current == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        break;
      }
      eat();
      // The outermost container has just closed. Otherwise the loop goes on in the parent, so
      // closers in a row such as ]}] are handled one by one.
      if (frames.empty()) return {};
      current = frames.back();
      frames.pop_back();
      accept_comma = true;
    }

    // The key and colon are taken here, so the top of the loop sees only values.
    if (current == '{') {
      auto c = skip_blanks();
      if (!c) return peek_err(kEofObject);
      if (*c != '"') return peek_err(kKeyMustBeString);
      eat();
      RD_TRY(ignore_str());
      auto colon = skip_blanks();
      if (!colon) return peek_err(kEofObject);
      if (*colon != ':') return peek_err(kExpectedColon);
      eat();
    }
    enclosing = current;
  }
}

// Describes the value found where another type was expected: 12 in place of a string gives
// "invalid type: integer `12`, expected a string". Scalars are read in full, so a malformed one is
// reported as its own syntax error. Lists and objects are only named and stay unread.
ReadError Reader::invalid_type(std::string_view expected) {
  std::string found;
  unsigned char c = peek_or_null();
  auto parse_failed = [&](auto&& r) -> std::optional<ReadError> {
    if (!r) return std::move(r).error();
    return std::nullopt;
  };
  switch (c) {
    case 'n':
      eat();
      if (auto e = parse_failed(parse_ident("ull"))) return *e;
      found = "null";
      break;
    case 't':
      eat();
      if (auto e = parse_failed(parse_ident("rue"))) return *e;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto e = parse_failed(parse_ident("alse"))) return *e;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      auto n = parse_integer(positive);
      if (!n) return n.error();
      found = n->unexpected();
      break;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return s.error();
      found = "string " + debug_quoted(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error(kExpectedValue);
  }
  return fix(ReadError{"invalid type: " + found + ", expected " + std::string(expected)});
}

R<void> Reader::object_colon() {
  auto c = skip_blanks();
  if (!c) return peek_err(kEofObject);
  if (*c != ':') return peek_err(kExpectedColon);
  eat();
  return {};
}

// Expects the closing bracket after the values a caller wanted. One comma is looked past, to tell
// a trailing comma, as in "1,]", from a surplus element.
R<void> Reader::end_seq() {
  auto c = skip_blanks();
  if (!c) return peek_err(kEofList);
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    auto after = skip_blanks();
    if (after && *after == ']') return peek_err(kTrailingComma);
  }
  return peek_err(kTrailingCharacters);
}

R<void> Reader::end_map() {
  auto c = skip_blanks();
  if (!c) return peek_err(kEofObject);
  if (*c == '}') {
    eat();
    return {};
  }
  // A comma is reported as trailing whatever follows it, unlike in end_seq.
  if (*c == ',') return peek_err(kTrailingComma);
  return peek_err(kTrailingCharacters);
}

R<std::string> read_string(Reader& r, std::string_view expected) {
  auto c = r.skip_blanks();
  if (!c) return r.peek_err(kEofValue);
  if (*c != '"') return std::unexpected(r.invalid_type(expected));
  // parse_str expects the opening quote to be gone.
  r.eat();
  return r.parse_str();
}

R<std::optional<std::string>> read_optional_string(Reader& r) {
  auto c = r.skip_blanks();
  // Only null can start with 'n', so one byte decides. The end of the text falls through to
  // read_string, which reports it.
  if (c && *c == 'n') {
    r.eat();
    RD_TRY(r.parse_ident("ull"));
    return std::optional<std::string>{};
  }
  RD_ASSIGN(std::string s, read_string(r));
  return std::optional<std::string>(std::move(s));
}

R<bool> read_bool(Reader& r) {
  auto c = r.skip_blanks();
  if (!c) return r.peek_err(kEofValue);
  if (*c == 't') {
    r.eat();
    RD_TRY(r.parse_ident("rue"));
    return true;
  }
  if (*c == 'f') {
    r.eat();
    RD_TRY(r.parse_ident("alse"));
    return false;
  }
  // Numbers and null are not converted: 1 and 0 are type errors too.
  return std::unexpected(r.invalid_type("a boolean"));
}

R<std::map<std::string, std::string>> read_string_map(Reader& r) {
  using Map = std::map<std::string, std::string>;
  auto c = r.skip_blanks();
  if (!c) return r.peek_err(kEofValue);
  if (*c != '{') return std::unexpected(r.invalid_type("a map"));
  return compound<Map>(
      r,
      [&]() -> R<Map> {
        Map out;
        MapAccess map(r);
        while (true) {
          RD_ASSIGN(auto key, map.next_key());
          if (!key) return out;
          // next_key leaves the colon unread, so it has to be taken before the value. The value
          // must be a string; a number or null is a type error.
          RD_TRY(r.object_colon());
          RD_ASSIGN(std::string value, read_string(r));
          out.insert_or_assign(std::move(*key), std::move(value));  // a repeated name keeps its last value
        }
      },
      [&] { return r.end_map(); });
}

}  // namespace tc::config
