// Lenient readers for the keys of the server's workspace and git requests:
// a key of the wrong JSON type counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_fwd.h"

namespace tc::workspace {

// The request's `request_id`, or "" when absent or not a string.
std::string request_id_of(const Json& request);
// A JSON integer that is not negative; nullopt for fractions, negatives, other types.
std::optional<std::uint64_t> non_negative_integer_at(const Json& request, std::string_view key);
// A JSON boolean; false for anything else.
bool bool_at(const Json& request, std::string_view key);

}  // namespace tc::workspace
