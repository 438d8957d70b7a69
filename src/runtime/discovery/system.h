// What finding a program means on the system the connector is built for:
// the runtimes' file names, how PATH splits and its folders compare, the
// stored Path values and `where`, and the install folders to look in. One
// file per system (system_posix.cpp, system_win32.cpp) answers, chosen by
// the build; the rest of this folder is the same text on both.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "runtime/discovery/install_folders.h"

namespace tc::discovery::sys {

// This program's own file.
[[nodiscard]] tc::Result<std::filesystem::path> current_executable();

// The file names of each runtime, in the order they are tried.
std::span<const char* const> codex_names();
std::span<const char* const> claude_names();
// Node.js, for an npm shim that runs a script on it: its file name beside
// the shim, then the names tried on PATH, in order.
const char* node_beside_shim();
std::span<const char* const> node_names();

// Which system's install rules apply here.
InstallLayout install_layout();

// The process PATH split by the system's rule, without the empty and
// relative entries, which would name the current folder; empty when PATH is
// not set.
std::vector<std::string> path_entries();
// The folders of the Path values the system stores for the user and the
// machine, in that order (none on Linux).
std::vector<std::filesystem::path> stored_path_dirs();
// The names a command line tries for `name`, in order.
std::vector<std::string> name_variants(std::string_view name);
// Later duplicates removed, compared as the system compares folder names.
std::vector<std::filesystem::path> dedup_paths(const std::vector<std::filesystem::path>& paths);
// What `where NAME` answers in the PATH folders (where.exe looks in the
// current folder first).
std::vector<std::filesystem::path> where_lookup(std::string_view name);

// Folders package managers install runtimes into, in the order they are searched.
std::vector<std::filesystem::path> install_folders(bool for_codex, const std::optional<std::filesystem::path>& home);

// Where an editor extension keeps its bundled CodeX CLI: the folders below
// its "bin" folder ("" for "bin" itself) and the program's file name.
std::span<const char* const> extension_bin_folders();
const char* extension_program_name();
// Whether a file of this name found in an extension's tree is a CodeX CLI program.
bool is_extension_program(std::string_view file_name);

}  // namespace tc::discovery::sys
