// The folders package managers and Node.js installers put runtimes in, as
// one table naming each Windows place and its Linux counterpart (or none).
// Both readings are pure, so each can be checked on either system; the
// build picks the one that runs (system.h).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace tc::discovery {

enum class InstallLayout { Linux, Windows };

// The folders for CodeX CLI (`for_codex`) or Claude Code, in search order,
// built from the home folder and the environment as read now; a folder whose
// variable is not set is left out.
std::vector<std::filesystem::path> install_folders_for(InstallLayout layout, bool for_codex,
                                                       const std::optional<std::filesystem::path>& home);

}  // namespace tc::discovery
