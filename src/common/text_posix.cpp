/*
 * Native paths are plain bytes here, so only path_text can alter them; the other two functions
 * copy the bytes.
 */
#include "common/text.h"
#include "common/utf8.h"

namespace tc {

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace tc
