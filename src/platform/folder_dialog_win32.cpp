#include "platform/folder_dialog.h"

// Placeholder until the Windows backend lands.
namespace tc::platform {

Result<std::string> pick_folder_dialog(const std::string&) {
  return std::unexpected(Error("failed to open Windows folder picker"));
}

}  // namespace tc::platform
