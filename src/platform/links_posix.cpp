/*
 * Examines the entry itself, not its target; an error is not thrown but gives false.
 */
#include <system_error>

#include "platform/links.h"

namespace tc::platform {

bool is_link(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace tc::platform
