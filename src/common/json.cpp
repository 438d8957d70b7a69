/*
 * Writes JSON values as text and reads text back into values, on top of the nlohmann library.
 * Compact output walks the value recursively, copies plain strings straight into one shared buffer
 * and leaves the rest to the library's dump. Both parse functions first measure the nesting of the
 * raw text and refuse what goes deeper than kMaxJsonDepth. The helpers at the end check types
 * before they touch a value, and a mismatch gives nullopt or leaves the value unchanged.
 */
#include "common/json.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace tc {

namespace {

// An indent of -1 selects one-line output. The replace handler matters: the library's default
// handler throws on invalid UTF-8.
std::string library_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Text the library would copy as it is: no byte it escapes, and valid UTF-8.
bool plain_text(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // DEL (0x7F) may pass, because the library escapes it only in its ASCII-only mode, which
    // library_dump leaves off.
    if (u < 0x20 || c == '"' || c == '\\') return false;
    if (u >= 0x80) ascii = false;
  }
  // Pure ASCII is already valid UTF-8, so the second scan runs only when a byte of 0x80 or above
  // was seen.
  return ascii || is_valid_utf8(text);
}

// Serves object keys and string values alike. In the fallback the library adds the quotes itself,
// so none are pushed here.
void put_text(std::string& out, const std::string& text) {
  if (!plain_text(text)) {
    out += library_dump(Json(text));
    return;
  }
  out.push_back('"');
  out += text;
  out.push_back('"');
}

// The library's compact text, written without its character-by-character
// escaping for the texts that need none (a task event is mostly such texts);
// anything else is left to the library.
void put_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        put_text(out, it.key());
        out.push_back(':');
        put_compact(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        put_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      put_text(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    // Signed and unsigned integers are read through their own type: 18446744073709551615 fits only
    // the unsigned one and would come out as -1 through the signed one.
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    // Floating-point numbers end up here, so their digits, and null for NaN or infinity, are
    // decided by the library.
    default:
      out += library_dump(value);
      return;
  }
}

}  // namespace

std::string dump_compact(const Json& value) {
  std::string out;
  out.reserve(256);
  put_compact(out, value);
  return out;
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// One pass without recursion or a stack, so very deep text costs no call depth here.
// `{"a":[1,"]"]}` gives 2: the brace makes 1, the bracket 2, and the "]" inside the string is not
// counted. The kinds of brackets are not matched, as malformed text is left for the parser to
// reject.
std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escape covers just the next character: in `\"` the quote stays inside the string, while
      // in `\\"` the second backslash uses up the escape and the quote ends the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned counter
      // round to a huge depth.
      --depth;
    }
  }
  return deepest;
}

std::optional<Json> parse_json(std::string_view text) {
  // Checked before any value is built: the parser copes with any depth, but
  // copying or printing what it built would recurse that deep.
  if (json_nesting_depth(text) > kMaxJsonDepth) return std::nullopt;
  // The final false turns parser exceptions off; malformed text then comes back as a discarded
  // value, which must be tested for before use.
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Applies the same depth limit as parse_json, but runs the parser in its throwing mode so that the
// parser's message can become the returned error.
Result<Json> parse_json_or_error(std::string_view text) {
  if (json_nesting_depth(text) > kMaxJsonDepth)
    return fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Removing b from {a, b, c, d} gives {a, d, c}: a is carried over, d lands where b was, c follows,
// and the loop stops at the old place of d. Anything but an object, or a key that is absent,
// leaves the value as it was.
void remove_member_swap(Json& object, std::string_view key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it == object.end()) return;
  auto last = std::prev(object.end());
  if (it != last) {
    // ordered_json keeps its members in a vector of pairs; move the last
    // member into the hole, then drop the tail.
    Json rebuilt = Json::object();
    // Key and value of the last member are taken out before the loop, which stops on reaching that
    // member and so does not read the moved-from value.
    std::string moved_key = last.key();
    Json moved_value = std::move(last.value());
    for (auto m = object.begin(); m != object.end(); ++m) {
      if (m == last) break;
      if (m == it) {
        rebuilt[moved_key] = std::move(moved_value);
      } else {
        rebuilt[m.key()] = std::move(m.value());
      }
    }
    object = std::move(rebuilt);
  } else {
    object.erase(it);
  }
}

// The library keeps non-negative parsed integers as unsigned, hence the separate range test:
// 9223372036854775807 is returned, 9223372036854775808 gives nullopt. A number such as 1.0 is
// floating-point to the library and gives nullopt too.
std::optional<std::int64_t> json_i64(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value.get<std::int64_t>();
}

// An empty string at the key is still a value and comes back as such, distinct from nullopt.
std::optional<std::string> json_string_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tc
