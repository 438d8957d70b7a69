// A strict JSON pull reader for the configuration file. It keeps no document
// tree: the binding (config_reader.cpp) pulls values straight into the
// records, and every fault is reported with its exact message and the line
// and column where reading stopped, so that a user can find it in the file.
// No packaged JSON library gives these messages and positions, which users
// and the server's tooling compare word for word.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tc::config {

struct ReadError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

template <typename T>
using R = std::expected<T, ReadError>;

inline std::unexpected<ReadError> custom(std::string message) {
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

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";

// A number as read: the kind decides which member holds it.
struct Number {
  enum Kind { Unsigned, Signed, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // How an error names it ("integer `5`").
  std::string unexpected() const;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  // Skipped strings must be UTF-8 too, as read ones are.
  void check_utf8() { check_utf8_ = true; }

  // ---- positions ----
  ReadError at(std::size_t index, std::string_view message) const;
  // At the last byte consumed.
  ReadError error(std::string_view message) const { return at(i_, message); }
  // At the byte looked at but not consumed.
  ReadError peek_error(std::string_view message) const { return at(std::min(s_.size(), i_ + 1), message); }
  ReadError fix(ReadError e) const { return e.positioned ? e : error(e.message); }
  std::unexpected<ReadError> err(std::string_view m) const { return std::unexpected(error(m)); }
  std::unexpected<ReadError> peek_err(std::string_view m) const { return std::unexpected(peek_error(m)); }

  // ---- bytes ----
  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const { return peek().value_or(0); }
  void eat() { ++i_; }
  std::optional<unsigned char> next();

  std::optional<unsigned char> skip_blanks();

  R<void> end();

  // ---- literals ----
  R<void> parse_ident(std::string_view rest);

  // ---- strings (the opening quote already consumed) ----
  R<std::uint16_t> decode_hex_escape();

  R<unsigned char> peek_or_eof();

  R<void> parse_escape(std::string& out);

  // The characters of a string up to its next quote, backslash or control character.
  std::string_view plain_run();

  R<std::string> parse_str();

  R<void> ignore_str();

  // ---- numbers whose value is needed (for the message of a wrong type) ----
  R<double> from_parts(bool positive, std::uint64_t significand, std::int64_t exponent);

  R<double> parse_exponent(bool positive, std::uint64_t significand, std::int64_t starting);

  R<double> parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent_before);

  R<double> parse_long_integer(bool positive, std::uint64_t significand);

  R<Number> parse_number_tail(bool positive, std::uint64_t significand);

  R<Number> parse_integer(bool positive);

  // ---- numbers that are only skipped ----
  R<void> ignore_exponent();

  R<void> ignore_decimal();

  R<void> ignore_integer();

  // Skips one well-formed value of any depth without recursion, so that a
  // deeply nested value under an unknown key cannot exhaust the stack.
  R<void> ignore_value();

  // The error for a value of the wrong type: the value is read first (a
  // malformed one reports its own fault), except a list or map.
  ReadError invalid_type(std::string_view expected);

  R<void> object_colon();

  R<void> end_seq();

  R<void> end_map();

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

// One value of each kind; the error names what was expected instead.
R<std::string> read_string(Reader& r, std::string_view expected = "a string");
R<std::optional<std::string>> read_optional_string(Reader& r);  // a string or null
R<bool> read_bool(Reader& r);
R<std::map<std::string, std::string>> read_string_map(Reader& r);  // a repeated name keeps its last value

}  // namespace tc::config
