// What both file backends share: the names of the atomic save's temporary files.
#pragma once

#include <string>
#include <string_view>

namespace tc::platform::detail {

// 12 random lower-case hex digits.
std::string temporary_suffix();
// Whether `name` is "{prefix}" and 12 lower-case hex digits: a temporary
// file an atomic save of the same target makes.
bool is_temporary_of(std::string_view name, std::string_view prefix);

}  // namespace tc::platform::detail
