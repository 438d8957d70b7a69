// JSON values in insertion order, and the few helpers every module shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_fwd.h"

namespace tc {

// Compact text; never throws (invalid UTF-8 in a string becomes U+FFFD).
std::string dump_compact(const Json& value);
// Pretty text with two-space indentation, no final line feed; never throws.
std::string dump_pretty(const Json& value);

// Arrays and objects nested deeper than this are refused wherever JSON text
// is parsed: copying or printing such a value recurses that deep.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects outside strings; exact for
// well-formed text, and never less than what a parser of the same bytes
// would build before it stops.
std::size_t json_nesting_depth(std::string_view text);

// Parses JSON text; nullopt for anything that is not one well-formed value
// and for a value nested deeper than kMaxJsonDepth.
std::optional<Json> parse_json(std::string_view text);
// The same, with the reason when it fails: the parser's own message, or
// "nested deeper than 512 levels".
Result<Json> parse_json_or_error(std::string_view text);

// Removes `key` from an object: the last member takes its place, so the
// order of the others is kept except for that one.
void remove_member_swap(Json& object, std::string_view key);

// A task id: a JSON integer within the signed 64-bit range, else nullopt.
std::optional<std::int64_t> json_i64(const Json& value);

// The text at `key` of an object, or nullopt when absent or not a string.
std::optional<std::string> json_string_at(const Json& object, std::string_view key);

}  // namespace tc
