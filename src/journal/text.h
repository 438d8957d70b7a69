// Unicode white space, as the journal and the task files trim and split text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tc {

// Leading and trailing characters with the Unicode White_Space property
// removed. The text must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);
// The words between runs of Unicode white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace tc
