// The user's standard folders, as the operating system names them.
//
// Linux: the XDG variables and the password database. Windows: the shell's
// known folders (SHGetKnownFolderPath), never the environment, so APPDATA or
// USERPROFILE changed in a shell moves nothing.
#pragma once

#include <filesystem>
#include <optional>

namespace tc::platform {

// The user's profile (home) folder. Linux: $HOME when set and not empty, else
// the password-database entry of the effective user. Windows: FOLDERID_Profile.
std::optional<std::filesystem::path> user_profile_dir();
// Per-user configuration that roams with the user. Linux: $XDG_CONFIG_HOME
// when set and absolute, else "<profile>/.config". Windows:
// FOLDERID_RoamingAppData, else the profile.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Per-user data kept on this machine. Linux: $XDG_DATA_HOME when set and
// absolute, else "<profile>/.local/share". Windows: FOLDERID_LocalAppData.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace tc::platform
