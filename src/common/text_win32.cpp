/*
 * Native paths are wide text here, so each function converts: path_text lossily, the others
 * through to_wide and from_wide.
 */
#include "common/text.h"
#include "common/wide_win32.h"

namespace tc {

std::string path_text(const std::filesystem::path& path) { return from_wide_lossy(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(to_wide(text)); }

std::string path_utf8(const std::filesystem::path& path) { return from_wide(path.native()); }

}  // namespace tc
