// The JSON type by name only, for headers that pass it by reference or
// declare functions on it; sources that build or read values include json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tc {

using Json = nlohmann::ordered_json;

}  // namespace tc
