#include "platform/known_folders.h"

// Placeholder until the Windows backend lands: no known folder.
namespace tc::platform {

std::optional<std::filesystem::path> user_profile_dir() { return std::nullopt; }
std::optional<std::filesystem::path> roaming_app_data_dir() { return std::nullopt; }
std::optional<std::filesystem::path> local_app_data_dir() { return std::nullopt; }

}  // namespace tc::platform
