#include "platform/fs_watch.h"

// Placeholder until the Windows backend lands.
namespace tc::platform {

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(std::function<bool(std::string_view)>) {
  return std::unexpected(Error("file watching is not available yet"));
}

}  // namespace tc::platform
