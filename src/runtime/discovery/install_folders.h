// The folders package managers and Node.js installers put runtimes in, as
// one table naming each Windows place and its Linux counterpart (or none).
// Both readings are pure, so each can be checked on either system; the
// build picks the one that runs (system.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tc::discovery {

enum class InstallLayout { Linux, Windows };

// The folders for CodeX CLI (`for_codex`) or Claude Code, in search order,
// built from the home folder and the environment as read now; a folder whose
// variable is not set is left out.
std::vector<std::filesystem::path> install_folders_for(InstallLayout layout, bool for_codex,
                                                       const std::optional<std::filesystem::path>& home);

// The folders DeepSeek-TUI's installers put it in (npm's prefix, cargo, the
// install script, the Windows installer, winget, Scoop, Homebrew), in search
// order, the same way.
std::vector<std::filesystem::path> deepseek_install_folders_for(InstallLayout layout,
                                                                const std::optional<std::filesystem::path>& home);
// The same folders as a user reads them ("~/.cargo/bin", "%APPDATA%\npm"),
// whether or not their variables are set, for the text that says where the
// runtime was looked for.
std::vector<std::string> deepseek_install_folder_labels(InstallLayout layout);

}  // namespace tc::discovery
