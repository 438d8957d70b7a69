// Small text helpers of the workspace services.
#pragma once

#include <string>
#include <string_view>

#include "common/unicode.h"

namespace tc::workspace {

// Outside output (git, dialogs): invalid UTF-8 replaced, then Unicode white
// space trimmed.
std::string clean_output(std::string_view raw);

}  // namespace tc::workspace
