/*
 * Picks up to two text members and one integer out of the top level of a JSON line without
 * building the whole value. scan_members first tries QuickScanner, a single pass that gives up on
 * whatever it does not handle itself, and then the full parser, which reports to ScanHandler. Both
 * store through the same slot helpers, so duplicates and values of the wrong kind end alike
 * whichever one answers. The line functions narrow this to a record's id and `seq`. Two smaller
 * readers at the end take ids from acknowledgement lines and from simple acknowledgement frames.
 */
#include "journal/line_scan.h"

#include "common/json.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace tc::journal::detail {
namespace {

// Where a watched member's value goes.
enum class Slot { None, Text0, Text1, Integer };

// An empty watched name means that the slot is not in use; without that check a member whose key
// is the empty string would fill it.
Slot slot_of(const ScanKeys& keys, std::string_view key) {
  if (!keys.text[0].empty() && key == keys.text[0]) return Slot::Text0;
  if (!keys.text[1].empty() && key == keys.text[1]) return Slot::Text1;
  if (!keys.integer.empty() && key == keys.integer) return Slot::Integer;
  return Slot::None;
}

// A later member of the same name replaces what an earlier one gave: a value
// of another kind leaves nothing.
void clear_slot(LineMembers& m, Slot slot) {
  switch (slot) {
    case Slot::Text0: m.text[0].reset(); break;
    case Slot::Text1: m.text[1].reset(); break;
    case Slot::Integer:
      m.unsigned_integer.reset();
      m.signed_integer.reset();
      break;
    case Slot::None: break;
  }
}

// Does nothing for the other slots, so callers check the slot before they count a text as stored.
void set_text(LineMembers& m, Slot slot, std::string_view text) {
  if (slot == Slot::Text0) m.text[0] = std::string(text);
  if (slot == Slot::Text1) m.text[1] = std::string(text);
}

// Keeps the two views of one number in step: 5 sets both, -5 sets the signed one and clears an
// unsigned value left by an earlier duplicate.
void set_signed(LineMembers& m, std::int64_t v) {
  m.signed_integer = v;
  if (v >= 0)
    m.unsigned_integer = static_cast<std::uint64_t>(v);
  else
    m.unsigned_integer.reset();
}

// The mirror of set_signed: a value above INT64_MAX, such as 9223372036854775808, has no signed
// form.
void set_unsigned(LineMembers& m, std::uint64_t v) {
  m.unsigned_integer = v;
  if (v <= static_cast<std::uint64_t>(INT64_MAX))
    m.signed_integer = static_cast<std::int64_t>(v);
  else
    m.signed_integer.reset();
}

// Receives the parser's events. `depth_` counts the open containers, so the members of the
// top-level object are seen at depth 1; `slot_` is where the value after the latest such key
// belongs. The callbacks return true to go on, and only a parse error stops the run.
class ScanHandler : public nlohmann::json_sax<Json> {
 public:
  explicit ScanHandler(const ScanKeys& keys) : keys_(keys) {}
  LineMembers result;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && slot_ == Slot::Integer) {
      set_signed(result, v);
      return true;
    }
    return other();
  }
  // The parser reports integers without a minus sign here and negative ones through
  // number_integer, so the integer slot needs both.
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && slot_ == Slot::Integer) {
      set_unsigned(result, v);
      return true;
    }
    return other();
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t& s) override {
    if (depth_ == 1 && (slot_ == Slot::Text0 || slot_ == Slot::Text1)) {
      set_text(result, slot_, s);
      return true;
    }
    return other();
  }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) result.is_object = true;
    // Called before the depth goes up, because the object is itself the value of the member just
    // named: for {"seq":1,"seq":{}} this removes the 1.
    other();
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Deeper keys are ignored, so an "event_id" inside `payload` cannot take the place of the
    // record's own.
    if (depth_ == 1) slot_ = slot_of(keys_, k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    other();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false makes sax_parse answer false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value of a kind no watched member takes.
  bool other() {
    // In a top-level array no key is seen at depth 1, so the slot is still None and nothing is
    // cleared.
    if (depth_ == 1) clear_slot(result, slot_);
    return true;
  }
  const ScanKeys& keys_;
  Slot slot_ = Slot::None;
  int depth_ = 0;
};

// A recursive scan straight over the line's bytes. Each method starts with `p_` on the first byte
// of its construct and, on success, leaves it just after the last. A false from any of them ends
// the whole scan and means "not decided here", not "not JSON", so a doubtful case may be refused
// but must never be accepted wrongly.
class QuickScanner {
 public:
  QuickScanner(std::string_view line, const ScanKeys& keys)
      : p_(line.data()), end_(line.data() + line.size()), keys_(keys) {}

  std::optional<LineMembers> run() {
    skip_ws();
    if (p_ == end_ || *p_ != '{') return std::nullopt;
    result_.is_object = true;
    if (!object(1)) return std::nullopt;
    skip_ws();
    // Bytes after the closing brace refuse the line; what was gathered by then is dropped.
    if (p_ != end_) return std::nullopt;
    return std::move(result_);
  }

 private:
  // Limits the recursion, and with it the stack a line can use. The top-level object is depth 1,
  // so 64 nested containers are scanned and a 65th sends the line to the parser.
  static constexpr int kMaxDepth = 64;

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  static bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

  // A string at p_ (its opening quote); `raw` is its text between the quotes.
  bool string(std::string_view& raw, bool& escaped) {
    const char* start = ++p_;
    escaped = false;
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') {
        // Steps over the backslash and then the escaped character, so that an escaped quote does
        // not end the string. Nothing is decoded: `raw` keeps the backslashes and `escaped` tells
        // the caller so.
        if (++p_ == end_) return false;
        char e = *p_;
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return false;  // \u escapes (surrogates) are the parser's
        escaped = true;
        ++p_;
        continue;
      }
      // JSON allows no bare control character inside a string.
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      // Well-formed UTF-8 only (RFC 3629).
      std::size_t left = static_cast<std::size_t>(end_ - p_);
      auto at = [&](std::size_t k) { return static_cast<unsigned char>(p_[k]); };
      std::size_t len = 0;
      // Starting at C2 leaves out C0 and C1, which could only begin overlong forms. `left` is
      // checked before the bytes that follow are read.
      if (in(c, 0xC2, 0xDF)) {
        len = 2;
        if (left < 2 || !in(at(1), 0x80, 0xBF)) return false;
      } else if (in(c, 0xE0, 0xEF)) {
        len = 3;
        // The second byte has a narrower range after two lead bytes: E0 needs at least A0, or the
        // form is overlong, and ED at most 9F, or it is a surrogate.
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (left < 3 || !in(at(1), lo, hi) || !in(at(2), 0x80, 0xBF)) return false;
      } else if (in(c, 0xF0, 0xF4)) {
        len = 4;
        // Likewise F0 needs at least 90 against overlong forms, and F4 at most 8F, as code points
        // end at U+10FFFF.
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || !in(at(1), lo, hi) || !in(at(2), 0x80, 0xBF) || !in(at(3), 0x80, 0xBF)) return false;
      } else {
        return false;
      }
      p_ += len;
    }
    return false;
  }

  // Short integers only.
  bool number(std::int64_t& value) {
    bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<std::uint64_t>(*p_++ - '0');
    std::size_t n = static_cast<std::size_t>(p_ - digits);
    // 18 digits are at most 999999999999999999, which fits a signed 64-bit integer. In a longer
    // run `v` may have wrapped, which is harmless for an unsigned type as the value is refused
    // here. "0" passes; "-0" and "007" do not.
    if (n == 0 || n > 18 || (digits[0] == '0' && (n > 1 || negative))) return false;
    // Fractions and exponents are left to the parser. Other bytes after the digits, as in "12x",
    // are refused by the caller, which expects a comma or a closing bracket.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
  }

  // The length is compared first, so that a line cut off inside the word is not read past its end.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A value at depth `depth`; `key` is the member's key when the value is a
  // member of the top-level object.
  bool value(int depth, const std::optional<std::string_view>& key) {
    if (p_ == end_) return false;
    // Only top-level members come with a key, so nested values have no slot and change nothing in
    // the result.
    const Slot slot = key ? slot_of(keys_, *key) : Slot::None;
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped = false;
        if (!string(raw, escaped)) return false;
        if (slot == Slot::Text0 || slot == Slot::Text1) {
          // `raw` still has its backslashes, and storing it would give an id that differs from the
          // decoded one.
          if (escaped) return false;
          set_text(result_, slot, raw);
          return true;
        }
        break;
      }
      case '{':
        if (depth >= kMaxDepth || !object(depth + 1)) return false;
        break;
      case '[':
        if (depth >= kMaxDepth || !array(depth + 1)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default: {
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return false;
        std::int64_t v = 0;
        if (!number(v)) return false;
        if (slot == Slot::Integer) {
          set_signed(result_, v);
          return true;
        }
        break;
      }
    }
    // Reached by values that were not stored. As a later duplicate wins, {"seq":1,"seq":"x"} must
    // end without a number, just as ScanHandler leaves it.
    clear_slot(result_, slot);
    return true;
  }

  // An object whose opening brace is at p_; its members are at `depth`.
  bool object(int depth) {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      // Also refuses a comma before the closing brace: after the comma a key has to follow.
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped)) return false;
      if (escaped && depth == 1) return false;  // the parser compares decoded keys
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      if (!value(depth, depth == 1 ? std::optional<std::string_view>(key) : std::nullopt)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  bool array(int depth) {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // In "[1,]" the value after the comma would start with the bracket, which value() refuses.
      if (!value(depth, std::nullopt)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  const char* p_;
  const char* end_;
  const ScanKeys& keys_;
  LineMembers result_;
};

ScanKeys record_keys(std::string_view id_key) { return ScanKeys{{id_key, {}}, "seq"}; }

// Hands on only the unsigned integer, so a record with a negative `seq` counts as having none.
std::optional<LineScan> as_line_scan(std::optional<LineMembers> m) {
  if (!m) return std::nullopt;
  return LineScan{m->is_object, std::move(m->text[0]), m->unsigned_integer};
}

}  // namespace

std::optional<LineMembers> quick_scan_members(std::string_view line, const ScanKeys& keys) {
  return QuickScanner(line, keys).run();
}

// Unlike the quick scan's, a nullopt from here is final: the line is not JSON. The last argument
// of sax_parse makes it strict, so text after the value is an error too.
std::optional<LineMembers> parse_scan_members(std::string_view line, const ScanKeys& keys) {
  ScanHandler handler(keys);
  bool ok = false;
  try {
    ok = Json::sax_parse(line.begin(), line.end(), &handler, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  // The handler may have stored members before the error came, so its result is used only after a
  // complete parse.
  if (!ok) return std::nullopt;
  return handler.result;
}

std::optional<LineMembers> scan_members(std::string_view line, const ScanKeys& keys) {
  // An answer without an id or a number is still an answer; only nullopt leads to the slower
  // parse.
  if (auto quick = quick_scan_members(line, keys)) return quick;
  return parse_scan_members(line, keys);
}

std::optional<LineScan> quick_scan_line(std::string_view line, std::string_view id_key) {
  return as_line_scan(quick_scan_members(line, record_keys(id_key)));
}

std::optional<LineScan> scan_line(std::string_view line, std::string_view id_key) {
  return as_line_scan(scan_members(line, record_keys(id_key)));
}

std::optional<LineScan> parse_scan_line(std::string_view line, std::string_view id_key) {
  return as_line_scan(parse_scan_members(line, record_keys(id_key)));
}

// A separate check, because the scans set no such limit: the quick one passes deep lines on, and
// ScanHandler accepts any depth.
bool within_json_depth(std::string_view line) { return json_nesting_depth(line) <= kMaxJsonDepth; }

// Checks and trims in the way append_ids does when it writes, so an id reads back as the text that
// was meant.
std::optional<std::string> ack_line_id(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  std::string_view id = trim_unicode(line);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Accepts one flat shape: `type`, `event_id` and `task_id` in any order, at most once each, with
// the first two required. {"type":"task.event.ack","event_id":"e1","task_id":7} gives e1. As with
// the quick scan, nullopt says only that the frame is not this plain. The answer points into
// `frame` and lives no longer than its bytes.
std::optional<std::string_view> plain_event_ack_id(std::string_view frame) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < frame.size() && (frame[i] == ' ' || frame[i] == '\t' || frame[i] == '\n' || frame[i] == '\r')) ++i;
  };
  auto text = [&]() -> std::optional<std::string_view> {
    if (i >= frame.size() || frame[i] != '"') return std::nullopt;
    std::size_t start = ++i;
    while (i < frame.size() && frame[i] != '"') {
      // Plain ASCII without escapes, so the bytes are the text as they stand. Bytes from 0x80 up
      // are refused whether `char` is signed or not: they are either negative or above 0x7E.
      if (frame[i] < 0x20 || frame[i] > 0x7E || frame[i] == '\\') return std::nullopt;
      ++i;
    }
    if (i >= frame.size()) return std::nullopt;
    // The length is taken before `i` steps over the closing quote.
    return frame.substr(start, i++ - start);
  };
  std::optional<std::string_view> type, id;
  bool task = false;
  space();
  if (i >= frame.size() || frame[i++] != '{') return std::nullopt;
  for (;;) {
    space();
    auto key = text();
    if (!key) return std::nullopt;
    space();
    if (i >= frame.size() || frame[i++] != ':') return std::nullopt;
    space();
    // A second `type` fails this test and ends in the last branch, which refuses the frame; the
    // other two members work the same way.
    if (*key == "type" && !type) {
      type = text();
      if (!type) return std::nullopt;
    } else if (*key == "event_id" && !id) {
      id = text();
      if (!id) return std::nullopt;
    } else if (*key == "task_id" && !task) {
      // Only the form of the number is checked and its value dropped. A fraction such as 7.5 fails
      // further down, where a comma or brace must follow.
      task = true;
      if (i < frame.size() && frame[i] == '-') ++i;
      std::size_t digits = i;
      while (i < frame.size() && frame[i] >= '0' && frame[i] <= '9') ++i;
      // No leading zero, and short enough to be an integer for sure.
      if (i == digits || i - digits > 18 || (frame[digits] == '0' && i - digits > 1)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    space();
    if (i >= frame.size()) return std::nullopt;
    if (frame[i] == ',') {
      ++i;
      continue;
    }
    if (frame[i++] != '}') return std::nullopt;
    break;
  }
  space();
  // A missing `type` compares unequal to the text, so it needs no check of its own.
  if (i != frame.size() || type != "task.event.ack" || !id) return std::nullopt;
  return id;
}

}  // namespace tc::journal::detail
