// Small text helpers of the workspace services.
#pragma once

#include <string>
#include <string_view>

namespace tc::workspace {

// Removes Unicode white space (the White_Space property) at both ends.
std::string_view trim_white(std::string_view text);
// True when the text holds nothing but Unicode white space.
inline bool is_blank(std::string_view text) { return trim_white(text).empty(); }
// Outside output (git, dialogs): invalid UTF-8 replaced, then trimmed.
std::string clean_output(std::string_view raw);

}  // namespace tc::workspace
