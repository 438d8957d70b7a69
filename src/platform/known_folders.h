// The user's standard folders, as the operating system names them.
#pragma once

#include <filesystem>
#include <optional>

namespace tc::platform {

// The user's profile (home) folder: $HOME when set and not empty, else the
// password-database entry of the effective user.
std::optional<std::filesystem::path> user_profile_dir();
// Per-user configuration that roams with the user: $XDG_CONFIG_HOME when set
// and absolute, else "<profile>/.config".
std::optional<std::filesystem::path> roaming_app_data_dir();
// Per-user data kept on this machine: $XDG_DATA_HOME when set and absolute,
// else "<profile>/.local/share".
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace tc::platform
