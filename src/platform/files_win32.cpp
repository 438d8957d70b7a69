#include "platform/files.h"

// Placeholder until the Windows backend lands.
namespace tc::platform {

Result<void> create_dirs(const std::filesystem::path&, unsigned) { return std::unexpected(Error("not available yet")); }
Result<void> write_file_atomic(const std::filesystem::path&, std::string_view, unsigned) {
  return std::unexpected(Error("not available yet"));
}

}  // namespace tc::platform
