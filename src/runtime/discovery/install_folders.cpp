#include "runtime/discovery/install_folders.h"

#include <array>
#include <string>

#include "common/text.h"
#include "runtime/discovery/env_text.h"

namespace tc::discovery {
namespace fs = std::filesystem;

namespace {

// Home: below the home folder. Set: the variable's value when it is set (not
// blank). Present: the value whenever the variable exists, even empty (npm's
// %APPDATA% prefix, which Windows always defines). None: no such place.
enum class Base { Home, Set, Present, None };

struct Place {
  Base base;
  const char* var;
  std::array<const char*, 3> components;
};

struct InstallFolder {
  Place windows;
  Place linux;
  bool codex;
  bool claude;
};

constexpr Place kNone{Base::None, nullptr, {}};

constexpr InstallFolder kInstallFolders[] = {
    // Per-user package folders below the home folder.
    {{Base::Home, nullptr, {".npm-global", "bin"}}, {Base::Home, nullptr, {".npm-global", "bin"}}, true, true},
    {{Base::Home, nullptr, {".local", "bin"}}, {Base::Home, nullptr, {".local", "bin"}}, true, true},
    {{Base::Home, nullptr, {".bun", "bin"}}, {Base::Home, nullptr, {".bun", "bin"}}, true, true},
    {{Base::Home, nullptr, {"AppData", "Roaming", "npm"}}, kNone, true, true},
    {{Base::Home, nullptr, {"AppData", "Local", "npm"}}, kNone, true, true},
    // npm's global prefix: %APPDATA%\npm there, $NPM_CONFIG_PREFIX/bin here.
    {{Base::Present, "APPDATA", {"npm"}}, {Base::Set, "NPM_CONFIG_PREFIX", {"bin"}}, true, true},
    // Version managers and system-wide folders (CodeX CLI only).
    {{Base::Set, "NVM_HOME", {}}, {Base::Set, "NVM_BIN", {}}, true, false},
    {{Base::Set, "NVM_SYMLINK", {}}, kNone, true, false},  // NVM_BIN is the active version
    {{Base::Set, "VOLTA_HOME", {"bin"}}, {Base::Set, "VOLTA_HOME", {"bin"}}, true, false},
    {{Base::Set, "SCOOP", {"shims"}}, kNone, true, false},
    {{Base::Home, nullptr, {"scoop", "shims"}}, kNone, true, false},
    {{Base::Set, "ChocolateyInstall", {"bin"}}, kNone, true, false},
    {{Base::Set, "ProgramFiles", {"nodejs"}}, kNone, true, false},  // /usr/bin, /usr/local/bin: on PATH
    {{Base::Set, "ProgramFiles(x86)", {"nodejs"}}, kNone, true, false},
    {{Base::Set, "ProgramData", {"npm"}}, kNone, true, false},
    {{Base::Set, "LOCALAPPDATA", {"pnpm"}}, {Base::Set, "PNPM_HOME", {}}, true, false},
    {{Base::Set, "LOCALAPPDATA", {"Microsoft", "WinGet", "Links"}}, kNone, true, false},
    {{Base::Set, "LOCALAPPDATA", {"Programs", "nodejs"}}, kNone, true, false},
    {{Base::Set, "LOCALAPPDATA", {"npm"}}, kNone, true, false},
};

std::optional<fs::path> base_folder(const Place& place, const std::optional<fs::path>& home) {
  switch (place.base) {
    case Base::Home:
      return home;
    case Base::Set:
      if (auto value = env_setting(place.var)) return path_from_utf8(*value);
      return std::nullopt;
    case Base::Present:
      if (auto value = env_text(place.var)) return path_from_utf8(*value);
      return std::nullopt;
    case Base::None:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> install_folders_for(InstallLayout layout, bool for_codex, const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  for (const auto& f : kInstallFolders) {
    if (!(for_codex ? f.codex : f.claude)) continue;
    const Place& place = layout == InstallLayout::Windows ? f.windows : f.linux;
    auto base = base_folder(place, home);
    if (!base) continue;
    for (const char* c : place.components)
      if (c) *base /= c;
    out.push_back(std::move(*base));
  }
  return out;
}

}  // namespace tc::discovery
