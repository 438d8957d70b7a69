// The strict reader of "config.json". It keeps no document tree: it pulls
// bytes, fills the records directly and reports every fault with the line and
// column where reading stopped, so that a user can find it in the file.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "config/config.h"

namespace tc::config {
namespace {

struct ReadError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

template <typename T>
using R = std::expected<T, ReadError>;

std::unexpected<ReadError> custom(std::string message) {
  return std::unexpected<ReadError>(ReadError{std::move(message)});
}

#define RD_TRY(expr)                                                         \
  do {                                                                       \
    auto&& rd_result_ = (expr);                                              \
    if (!rd_result_) return std::unexpected(std::move(rd_result_).error()); \
  } while (0)
#define RD_ASSIGN(var, expr) RD_ASSIGN_IMPL(var, expr, TC_CONCAT(rd_assign_, __LINE__))
#define RD_ASSIGN_IMPL(var, expr, tmp)                           \
  auto tmp = (expr);                                             \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  var = std::move(*tmp)

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";

// Powers of ten as the nearest doubles, for the number reader.
const std::array<double, 309>& powers_of_ten() {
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
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  long point = exponent + 1;  // digits before the decimal point
  long n = static_cast<long>(digits.size());
  std::string out = value < 0 ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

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

struct Number {
  enum Kind { Unsigned, Signed, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string unexpected() const {
    switch (kind) {
      case Unsigned: return "integer `" + std::to_string(u) + "`";
      case Signed: return "integer `" + std::to_string(i) + "`";
      case Float: break;
    }
    return "floating point `" + plain_decimal(f) + "`";
  }
};

bool u64_overflows(std::uint64_t value, std::uint64_t digit) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  return value >= kMax / 10 && (value > kMax / 10 || digit > kMax % 10);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  // Skipped strings must be UTF-8 too, as read ones are.
  void check_utf8() { check_utf8_ = true; }

  // ---- positions ----
  ReadError at(std::size_t index, std::string_view message) const {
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
  // At the last byte consumed.
  ReadError error(std::string_view message) const { return at(i_, message); }
  // At the byte looked at but not consumed.
  ReadError peek_error(std::string_view message) const { return at(std::min(s_.size(), i_ + 1), message); }
  ReadError fix(ReadError e) const { return e.positioned ? e : error(e.message); }
  std::unexpected<ReadError> err(std::string_view m) const { return std::unexpected(error(m)); }
  std::unexpected<ReadError> peek_err(std::string_view m) const { return std::unexpected(peek_error(m)); }

  // ---- bytes ----
  std::optional<unsigned char> peek() const {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return peek().value_or(0); }
  void eat() { ++i_; }
  std::optional<unsigned char> next() {
    auto c = peek();
    if (c) ++i_;
    return c;
  }

  std::optional<unsigned char> skip_blanks() {
    while (auto c = peek()) {
      if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
        eat();
      } else {
        return c;
      }
    }
    return std::nullopt;
  }

  R<void> end() {
    if (skip_blanks()) return peek_err(kTrailingCharacters);
    return {};
  }

  // ---- literals ----
  R<void> parse_ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next();
      if (!c) return err(kEofValue);
      if (*c != static_cast<unsigned char>(expected)) return err(kExpectedIdent);
    }
    return {};
  }

  // ---- strings (the opening quote already consumed) ----
  R<std::uint16_t> decode_hex_escape() {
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

  R<unsigned char> peek_or_eof() {
    auto c = peek();
    if (!c) return err(kEofString);
    return *c;
  }

  R<void> parse_escape(std::string& out) {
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

  // The characters of a string up to its next quote, backslash or control character.
  std::string_view plain_run() {
    std::size_t start = i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }

  R<std::string> parse_str() {
    std::string out;
    while (true) {
      out.append(plain_run());
      if (i_ == s_.size()) return err(kEofString);
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        if (!is_valid_utf8(out)) return err(kInvalidCodePoint);
        return out;
      }
      if (c == '\\') {
        ++i_;
        RD_TRY(parse_escape(out));
        continue;
      }
      return err(kControlChar);
    }
  }

  R<void> ignore_str() {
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
        case 'u': RD_TRY(decode_hex_escape()); break;
        default: return err(kInvalidEscape);
      }
    }
  }

  // ---- numbers whose value is needed (for the message of a wrong type) ----
  R<double> from_parts(bool positive, std::uint64_t significand, std::int64_t exponent) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    while (true) {
      std::uint64_t magnitude = exponent < 0 ? static_cast<std::uint64_t>(-exponent) : static_cast<std::uint64_t>(exponent);
      if (magnitude < pow10.size()) {
        if (exponent >= 0) {
          f *= pow10[magnitude];
          if (std::isinf(f)) return err(kNumberOutOfRange);
        } else {
          f /= pow10[magnitude];
        }
        break;
      }
      if (f == 0) break;
      if (exponent >= 0) return err(kNumberOutOfRange);
      f /= 1e308;
      exponent += 308;
    }
    return positive ? f : -f;
  }

  R<double> parse_exponent(bool positive, std::uint64_t significand, std::int64_t starting) {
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
    if (*first < '0' || *first > '9') return err(kInvalidNumber);
    std::int32_t exp = *first - '0';
    while (true) {
      unsigned char c = peek_or_null();
      if (c < '0' || c > '9') break;
      eat();
      std::int32_t digit = c - '0';
      if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
        // Too large to represent: zero stays zero, a tiny number becomes zero.
        if (significand != 0 && positive_exp) return err(kNumberOutOfRange);
        while (true) {
          unsigned char d = peek_or_null();
          if (d < '0' || d > '9') break;
          eat();
        }
        return positive ? 0.0 : -0.0;
      }
      exp = exp * 10 + digit;
    }
    std::int64_t final_exp = positive_exp ? starting + exp : starting - exp;
    final_exp = std::clamp<std::int64_t>(final_exp, INT32_MIN, INT32_MAX);
    return from_parts(positive, significand, final_exp);
  }

  R<double> parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent_before) {
    eat();
    std::int64_t exponent_after = 0;
    while (true) {
      unsigned char c = peek_or_null();
      if (c < '0' || c > '9') break;
      std::uint64_t digit = c - '0';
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
    if (exponent_after == 0) {
      if (peek()) return peek_err(kInvalidNumber);
      return peek_err(kEofValue);
    }
    unsigned char e = peek_or_null();
    if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent_before + exponent_after);
    return from_parts(positive, significand, exponent_before + exponent_after);
  }

  R<double> parse_long_integer(bool positive, std::uint64_t significand) {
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

  R<Number> parse_number_tail(bool positive, std::uint64_t significand) {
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
    if (neg >= 0) {
      n.kind = Number::Float;
      n.f = -static_cast<double>(significand);
    } else {
      n.kind = Number::Signed;
      n.i = neg;
    }
    return n;
  }

  R<Number> parse_integer(bool positive) {
    auto first = next();
    if (!first) return err(kEofValue);
    if (*first == '0') {
      unsigned char c = peek_or_null();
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
        RD_ASSIGN(n.f, parse_long_integer(positive, significand));
        return n;
      }
      eat();
      significand = significand * 10 + digit;
    }
  }

  // ---- numbers that are only skipped ----
  R<void> ignore_exponent() {
    eat();
    unsigned char sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    unsigned char first = next().value_or(0);
    if (first < '0' || first > '9') return err(kInvalidNumber);
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    return {};
  }

  R<void> ignore_decimal() {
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

  R<void> ignore_integer() {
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

  // Skips one well-formed value of any depth without recursion, so that a
  // deeply nested value under an unknown key cannot exhaust the stack.
  R<void> ignore_value() {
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
        return {};
      }

      while (true) {
        auto c = skip_blanks();
        if (!c) return peek_err(current == '[' ? kEofList : kEofObject);
        if (*c == ',' && accept_comma) {
          eat();
          break;
        }
        bool closes = (*c == ']' && current == '[') || (*c == '}' && current == '{');
        if (!closes) {
          if (accept_comma) return peek_err(current == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
          break;
        }
        eat();
        if (frames.empty()) return {};
        current = frames.back();
        frames.pop_back();
        accept_comma = true;
      }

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

  // The error for a value of the wrong type: the value is read first (a
  // malformed one reports its own fault), except a list or map.
  ReadError invalid_type(std::string_view expected) {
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

  R<void> object_colon() {
    auto c = skip_blanks();
    if (!c) return peek_err(kEofObject);
    if (*c != ':') return peek_err(kExpectedColon);
    eat();
    return {};
  }

  R<void> end_seq() {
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

  R<void> end_map() {
    auto c = skip_blanks();
    if (!c) return peek_err(kEofObject);
    if (*c == '}') {
      eat();
      return {};
    }
    if (*c == ',') return peek_err(kTrailingComma);
    return peek_err(kTrailingCharacters);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool check_utf8_ = false;
};

// Steps from one element of a list, or member of an object, to the next:
// over the comma between two, refusing a missing or trailing one. `next`
// says whether another follows and leaves the reader at it.
class Elements {
 public:
  Elements(Reader& r, unsigned char close, std::string_view eof, std::string_view expected_comma_or_end)
      : r_(r), close_(close), eof_(eof), expected_comma_or_end_(expected_comma_or_end) {}
  R<bool> next() {
    auto c = r_.skip_blanks();
    if (c && *c == close_) return false;
    if (c && *c == ',' && !first_) {
      r_.eat();
      c = r_.skip_blanks();
    } else if (c) {
      if (!first_) return r_.peek_err(expected_comma_or_end_);
      first_ = false;
    } else {
      return r_.peek_err(eof_);
    }
    if (!c) return r_.peek_err(kEofValue);
    if (*c == close_) return r_.peek_err(kTrailingComma);
    return true;
  }

 private:
  Reader& r_;
  unsigned char close_;
  std::string_view eof_;
  std::string_view expected_comma_or_end_;
  bool first_ = true;
};

// Walks the elements of a list.
class SeqAccess {
 public:
  explicit SeqAccess(Reader& r) : elements_(r, ']', kEofList, kExpectedListCommaOrEnd) {}
  R<bool> next() { return elements_.next(); }

 private:
  Elements elements_;
};

// Walks the members of an object: `next_key` gives the next key, or nullopt
// at the closing brace (which is left for the caller).
class MapAccess {
 public:
  explicit MapAccess(Reader& r) : r_(r), elements_(r, '}', kEofObject, kExpectedObjectCommaOrEnd) {}
  R<std::optional<std::string>> next_key() {
    RD_ASSIGN(bool more, elements_.next());
    if (!more) return std::optional<std::string>{};
    // `next` left the reader at the key's first character.
    if (*r_.skip_blanks() != '"') return r_.peek_err(kKeyMustBeString);
    r_.eat();
    RD_ASSIGN(std::string key, r_.parse_str());
    return std::optional<std::string>(std::move(key));
  }

 private:
  Reader& r_;
  Elements elements_;
};

// A compound value that opens with `open`: runs `body`, then reads the
// closing bracket even when the body failed, because the position of an
// error without one is taken after it.
template <typename T, typename Body, typename End>
R<T> compound(Reader& r, Body body, End end) {
  r.eat();
  auto result = body();
  auto closed = end();
  if (!result) return std::unexpected(r.fix(std::move(result).error()));
  if (!closed) return std::unexpected(std::move(closed).error());
  return result;
}

R<std::string> read_string(Reader& r, std::string_view expected = "a string") {
  auto c = r.skip_blanks();
  if (!c) return r.peek_err(kEofValue);
  if (*c != '"') return std::unexpected(r.invalid_type(expected));
  r.eat();
  return r.parse_str();
}

R<std::optional<std::string>> read_optional_string(Reader& r) {
  auto c = r.skip_blanks();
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
  return std::unexpected(r.invalid_type("a boolean"));
}

template <typename T, typename Element>
R<std::vector<T>> read_list(Reader& r, Element element) {
  auto c = r.skip_blanks();
  if (!c) return r.peek_err(kEofValue);
  if (*c != '[') return std::unexpected(r.invalid_type("a sequence"));
  return compound<std::vector<T>>(
      r,
      [&]() -> R<std::vector<T>> {
        std::vector<T> out;
        SeqAccess seq(r);
        while (true) {
          RD_ASSIGN(bool more, seq.next());
          if (!more) return out;
          RD_ASSIGN(T value, element(r));
          out.push_back(std::move(value));
        }
      },
      [&] { return r.end_seq(); });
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
          RD_TRY(r.object_colon());
          RD_ASSIGN(std::string value, read_string(r));
          out.insert_or_assign(std::move(*key), std::move(value));  // a repeated name keeps its last value
        }
      },
      [&] { return r.end_map(); });
}

template <typename T>
struct Field {
  std::string_view name;
  bool required;  // an absent key is an error
  R<void> (*read)(Reader&, T&);
};

// A record given as an object of named fields or as a list of its values in
// field order (the first `list_required` values must be there).
template <typename T, std::size_t N>
R<T> read_record(Reader& r, std::string_view name, const std::array<Field<T>, N>& fields,
                 std::size_t list_required, T defaults) {
  auto c = r.skip_blanks();
  if (!c) return r.peek_err(kEofValue);
  if (*c == '[') {
    return compound<T>(
        r,
        [&]() -> R<T> {
          T record = defaults;
          SeqAccess seq(r);
          for (std::size_t k = 0; k < N; ++k) {
            RD_ASSIGN(bool more, seq.next());
            if (!more) {
              if (k < list_required)
                return custom("invalid length " + std::to_string(k) + ", expected " + std::string(name) +
                              " with " + std::to_string(N) + " elements");
              break;
            }
            RD_TRY(fields[k].read(r, record));
          }
          return record;
        },
        [&] { return r.end_seq(); });
  }
  if (*c == '{') {
    return compound<T>(
        r,
        [&]() -> R<T> {
          T record = defaults;
          std::array<bool, N> seen{};
          MapAccess map(r);
          while (true) {
            RD_ASSIGN(auto key, map.next_key());
            if (!key) break;
            auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<T>& f) { return f.name == *key; });
            if (it == fields.end()) {
              RD_TRY(r.object_colon());
              RD_TRY(r.ignore_value());
              continue;
            }
            auto k = static_cast<std::size_t>(it - fields.begin());
            if (seen[k]) return custom("duplicate field `" + std::string(it->name) + "`");
            RD_TRY(r.object_colon());
            RD_TRY(it->read(r, record));
            seen[k] = true;
          }
          for (std::size_t k = 0; k < N; ++k)
            if (fields[k].required && !seen[k]) return custom("missing field `" + std::string(fields[k].name) + "`");
          return record;
        },
        [&] { return r.end_map(); });
  }
  return std::unexpected(r.invalid_type(name));
}

#define TC_STRING_FIELD(T, member, expected)                    \
  [](Reader& r, T& rec) -> R<void> {                            \
    RD_ASSIGN(rec.member, read_string(r, expected));            \
    return {};                                                  \
  }
#define TC_OPTIONAL_FIELD(T, member)                            \
  [](Reader& r, T& rec) -> R<void> {                            \
    RD_ASSIGN(rec.member, read_optional_string(r));             \
    return {};                                                  \
  }

R<WorkspaceConfig> read_workspace(Reader& r) {
  static const std::array<Field<WorkspaceConfig>, 7> fields = {{
      {"label", true, TC_STRING_FIELD(WorkspaceConfig, label, "a string")},
      {"path", true, TC_STRING_FIELD(WorkspaceConfig, path, "path string")},
      {"fingerprint", true, TC_STRING_FIELD(WorkspaceConfig, fingerprint, "a string")},
      {"repo_name", false, TC_OPTIONAL_FIELD(WorkspaceConfig, repo_name)},
      {"repo_remote_url", false, TC_OPTIONAL_FIELD(WorkspaceConfig, repo_remote_url)},
      {"repo_branch", false, TC_OPTIONAL_FIELD(WorkspaceConfig, repo_branch)},
      {"is_git_repo", false,
       [](Reader& r, WorkspaceConfig& rec) -> R<void> {
         RD_ASSIGN(rec.is_git_repo, read_bool(r));
         return {};
       }},
  }};
  return read_record(r, "struct WorkspaceConfig", fields, 6, WorkspaceConfig{});
}

R<RuntimeConfig> read_runtime(Reader& r) {
  static const std::array<Field<RuntimeConfig>, 6> fields = {{
      {"provider", false, TC_STRING_FIELD(RuntimeConfig, provider, "a string")},
      {"command", false, TC_OPTIONAL_FIELD(RuntimeConfig, command)},
      {"args", false,
       [](Reader& r, RuntimeConfig& rec) -> R<void> {
         RD_ASSIGN(rec.args, read_list<std::string>(r, [](Reader& rr) { return read_string(rr); }));
         return {};
       }},
      {"env", false,
       [](Reader& r, RuntimeConfig& rec) -> R<void> {
         RD_ASSIGN(rec.env, read_string_map(r));
         return {};
       }},
      {"mode", false, TC_STRING_FIELD(RuntimeConfig, mode, "a string")},
      {"permission", false, TC_STRING_FIELD(RuntimeConfig, permission, "a string")},
  }};
  return read_record(r, "struct RuntimeConfig", fields, 0, default_runtime_config());
}

R<ConnectorConfig> read_connector(Reader& r) {
  static const std::array<Field<ConnectorConfig>, 7> fields = {{
      {"server_url", false, TC_OPTIONAL_FIELD(ConnectorConfig, server_url)},
      {"device_id", true, TC_STRING_FIELD(ConnectorConfig, device_id, "a string")},
      {"device_label", false, TC_OPTIONAL_FIELD(ConnectorConfig, device_label)},
      {"token", false, TC_OPTIONAL_FIELD(ConnectorConfig, token)},
      {"workspaces", true,
       [](Reader& r, ConnectorConfig& rec) -> R<void> {
         RD_ASSIGN(rec.workspaces, read_list<WorkspaceConfig>(r, read_workspace));
         return {};
       }},
      {"runtime_model", false, TC_OPTIONAL_FIELD(ConnectorConfig, runtime_model)},
      {"runtime", false,
       [](Reader& r, ConnectorConfig& rec) -> R<void> {
         RD_ASSIGN(rec.runtime, read_runtime(r));
         return {};
       }},
  }};
  ConnectorConfig defaults;
  defaults.runtime = default_runtime_config();
  return read_record(r, "struct ConnectorConfig", fields, 5, defaults);
}

std::string located(const ReadError& e) {
  return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

template <typename T>
[[nodiscard]] Result<T> read_document(std::string_view text, R<T> (*read)(Reader&)) {
  Reader r(text);
  auto value = read(r);
  if (value) {
    auto end = r.end();
    if (!end) value = std::unexpected(std::move(end).error());
  }
  if (!value) return fail(located(value.error()));
  return std::move(*value);
}

}  // namespace

Result<ConnectorConfig> deserialize_connector_config(std::string_view text) {
  return read_document<ConnectorConfig>(text, read_connector);
}
Result<WorkspaceConfig> deserialize_workspace_config(std::string_view text) {
  return read_document<WorkspaceConfig>(text, read_workspace);
}
Result<RuntimeConfig> deserialize_runtime_config(std::string_view text) {
  return read_document<RuntimeConfig>(text, read_runtime);
}

Result<void> check_json_text(std::string_view text) {
  Reader r(text);
  r.check_utf8();
  auto read = r.ignore_value();
  if (read) read = r.end();
  if (!read) return fail(located(read.error()));
  return {};
}

}  // namespace tc::config
