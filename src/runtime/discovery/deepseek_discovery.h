// Where DeepSeek-TUI is found and which file of an install is started: its
// names today and before, the files each name has on a system, the real
// program behind an npm wrapper or an installer's batch file, and the text
// that says where it was looked for. The rules of both systems are pure
// readings here, so each can be checked on either; system.h says which one
// runs. discover_deepseek_tui (discovery.h) walks the places in order.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/discovery/install_folders.h"

namespace tc::discovery {

// Today's names first ("codewhale", "codewhale-tui", "codew"), then the
// names 0.9 removed ("deepseek-tui", "deepseek").
std::span<const char* const> deepseek_names();

// The files that may stand for `name` in a folder, in order: the name on
// Linux; on Windows NAME.exe, then npm's NAME.cmd shim (never run itself:
// see deepseek_program).
std::vector<std::string> deepseek_files(InstallLayout layout, std::string_view name);

// The program to start for `file`, or nothing when it stands for none.
// Linux: the file, or for npm's link to its Node wrapper
// (node_modules/codewhale/bin/*.js) the real program in the wrapper's
// "downloads" folder when it is there. Windows: an .exe as it is; a .cmd,
// .bat, .ps1 or extension-less shim stands for npm's real program
// (node_modules\codewhale\bin\downloads\NAME.exe beside it) or the NAME.exe
// beside it (the installers' codewhale.bat), and is never started itself.
std::optional<std::filesystem::path> deepseek_program(InstallLayout layout, const std::filesystem::path& file);

// "Looked for codewhale, ... deepseek beside the connector, on PATH ... and
// in ~/.cargo/bin, ...": the names and places of the search, no path of
// this machine in it.
std::string deepseek_search_text(InstallLayout layout);

}  // namespace tc::discovery
