#include "runtime/discovery/install_folders.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "common/text.h"
#include "runtime/discovery/env_text.h"

namespace tc::discovery {
namespace fs = std::filesystem;

namespace {

// Home: below the home folder. Set: the variable's value when it is set (not
// blank). Present: the value whenever the variable exists, even empty (npm's
// %APPDATA% prefix, which Windows always defines). Fixed: the folder `var`
// names itself. NodeVersions: every Node.js that nvm installed
// ($NVM_DIR/versions/node/*, ~/.nvm by default), the newest first: a
// service sees no NVM_BIN. None: no such place. A base that is not an
// absolute path is passed over, as relative PATH entries are.
enum class Base { Home, Set, Present, Fixed, NodeVersions, None };

struct Place {
  Base base;
  const char* var;
  std::array<const char*, 3> components;
};

struct InstallFolder {
  Place windows;
  Place linux;
  bool codex = false;
  bool claude = false;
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

// DeepSeek-TUI's own installs, each route once: npm's prefix (and its
// per-user defaults, nvm's active Node.js), cargo, the install script, the
// release zip's install.bat, the installer (winget's default too), winget's
// portable links, Scoop, Homebrew, bun.
constexpr InstallFolder kDeepseekFolders[] = {
    {{Base::Present, "APPDATA", {"npm"}}, {Base::Set, "NPM_CONFIG_PREFIX", {"bin"}}},
    {{Base::Home, nullptr, {"AppData", "Roaming", "npm"}}, {Base::Home, nullptr, {".npm-global", "bin"}}},
    {{Base::Set, "NVM_SYMLINK", {}}, {Base::Set, "NVM_BIN", {}}},
    {kNone, {Base::NodeVersions, nullptr, {"bin"}}},
    {{Base::Set, "CARGO_HOME", {"bin"}}, {Base::Set, "CARGO_HOME", {"bin"}}},
    {{Base::Home, nullptr, {".cargo", "bin"}}, {Base::Home, nullptr, {".cargo", "bin"}}},
    {{Base::Home, nullptr, {".local", "bin"}}, {Base::Home, nullptr, {".local", "bin"}}},
    {{Base::Home, nullptr, {"bin"}}, kNone},
    {{Base::Set, "LOCALAPPDATA", {"Programs", "CodeWhale", "bin"}}, kNone},
    {{Base::Set, "LOCALAPPDATA", {"Microsoft", "WinGet", "Links"}}, kNone},
    {{Base::Set, "SCOOP", {"shims"}}, kNone},
    {{Base::Home, nullptr, {"scoop", "shims"}}, kNone},
    {kNone, {Base::Set, "HOMEBREW_PREFIX", {"bin"}}},
    {kNone, {Base::Fixed, "/home/linuxbrew/.linuxbrew", {"bin"}}},
    {{Base::Home, nullptr, {".bun", "bin"}}, {Base::Home, nullptr, {".bun", "bin"}}},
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
    case Base::Fixed:
      return path_from_utf8(place.var);
    case Base::NodeVersions:
    case Base::None:
      break;
  }
  return std::nullopt;
}

// "v20.11.1" as {20, 11, 1}.
std::vector<long> version_key(const std::string& name) {
  std::vector<long> key;
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    long n = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) n = n * 10 + (name[i] - '0');
    key.push_back(n);
  }
  return key;
}

std::vector<fs::path> node_versions(const std::optional<fs::path>& home) {
  std::optional<fs::path> root;
  if (auto dir = env_setting("NVM_DIR")) {
    root = path_from_utf8(*dir);
  } else if (home) {
    root = *home / ".nvm";
  } else {
    return {};
  }
  if (!root->is_absolute()) return {};
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(*root / "versions" / "node", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    found.push_back(it->path());
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return version_key(path_text(a.filename())) > version_key(path_text(b.filename()));
  });
  return found;
}

void add_folder(const Place& place, const std::optional<fs::path>& home, std::vector<fs::path>& out) {
  std::vector<fs::path> bases;
  if (place.base == Base::NodeVersions) {
    bases = node_versions(home);
  } else if (auto base = base_folder(place, home)) {
    bases.push_back(std::move(*base));
  }
  for (auto& base : bases) {
    // A relative value would be read against whatever folder is current:
    // the workspace, when the runtime starts.
    if (!base.is_absolute()) continue;
    for (const char* c : place.components)
      if (c) base /= path_from_utf8(c);
    out.push_back(std::move(base));
  }
}

const Place& place_of(const InstallFolder& f, InstallLayout layout) {
  return layout == InstallLayout::Windows ? f.windows : f.linux;
}

}  // namespace

std::vector<fs::path> install_folders_for(InstallLayout layout, bool for_codex, const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  for (const auto& f : kInstallFolders)
    if (for_codex ? f.codex : f.claude) add_folder(place_of(f, layout), home, out);
  return out;
}

std::vector<fs::path> deepseek_install_folders_for(InstallLayout layout, const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  for (const auto& f : kDeepseekFolders) add_folder(place_of(f, layout), home, out);
  return out;
}

std::vector<std::string> deepseek_install_folder_labels(InstallLayout layout) {
  const bool windows = layout == InstallLayout::Windows;
  const char* sep = windows ? "\\" : "/";
  std::vector<std::string> out;
  for (const auto& f : kDeepseekFolders) {
    const Place& place = place_of(f, layout);
    std::string label;
    switch (place.base) {
      case Base::Home:
        label = "~";
        break;
      case Base::Set:
      case Base::Present:
        label = windows ? std::string("%") + place.var + "%" : std::string("$") + place.var;
        break;
      case Base::Fixed:
        label = place.var;
        break;
      case Base::NodeVersions:
        label = "~/.nvm/versions/node/*";
        break;
      case Base::None:
        continue;
    }
    // Appended piece by piece: g++ 12 at -O3 sees an overlap in operator+ that is not there.
    for (const char* c : place.components)
      if (c) {
        label += sep;
        label += c;
      }
    out.push_back(std::move(label));
  }
  return out;
}

}  // namespace tc::discovery
