// JSON values in insertion order, and the few helpers every module shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_fwd.h"

namespace tc {

// Compact text; never throws (invalid UTF-8 in a string becomes U+FFFD).
std::string dump_compact(const Json& value);
// Pretty text with two-space indentation, no final line feed; never throws.
std::string dump_pretty(const Json& value);

// Parses JSON text; nullopt for anything that is not one well-formed value.
std::optional<Json> parse_json(std::string_view text);

// Removes `key` from an object: the last member takes its place, so the
// order of the others is kept except for that one.
void remove_member_swap(Json& object, std::string_view key);

// A task id: a JSON integer within the signed 64-bit range, else nullopt.
std::optional<std::int64_t> json_i64(const Json& value);

// The text at `key` of an object, or nullopt when absent or not a string.
std::optional<std::string> json_string_at(const Json& object, std::string_view key);

}  // namespace tc
