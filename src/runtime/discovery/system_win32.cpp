/*
 * Gives the Windows answers to the same questions, partly by running system programs. reg.exe
 * supplies the stored Path values and where.exe the lookup results; system_program_output captures
 * their text and the parsers in search_path take it apart. A run that fails counts as having found
 * nothing, so lookups carry on with the other folders.
 */
#include <windows.h>

#include <system_error>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/process.h"
#include "runtime/discovery/env_text.h"
#include "runtime/discovery/install_folders.h"
#include "runtime/discovery/search_path.h"
#include "runtime/discovery/system.h"

namespace tc::discovery {
namespace fs = std::filesystem;

// Windows has no execute bit: whatever exists and is not a folder may start.
bool is_program(const fs::path& path) {
  std::error_code ec;
  if (path.empty()) return false;
  // One status call serves both tests, so they judge the same state of the file.
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

}  // namespace tc::discovery

namespace tc::discovery::sys {

namespace {

// The bare name comes last: npm puts a shell script under that name beside its `.cmd` shim, and
// Windows cannot start such a script directly.
constexpr const char* kCodexNames[] = {"codex.exe", "codex.cmd", "codex.bat", "codex"};
constexpr const char* kClaudeNames[] = {"claude.exe", "claude.cmd", "claude.bat", "claude"};
constexpr const char* kNodeNames[] = {"node.exe", "node"};
constexpr const char* kExtensionBinFolders[] = {"windows-x86_64", "windows-x64", "win32-x64", ""};

// The user's environment, then the machine's.
constexpr const char* kRegistrySources[] = {
    "HKCU\\Environment",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
};

// Standard output of a short system program that exited 0; nothing when it
// could not start or failed.
std::optional<std::string> system_program_output(std::vector<std::string> argv) {
  platform::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  auto run = platform::run_captured(std::move(spawn));
  // reg.exe exits with 1 for a missing value and where.exe for a name it cannot find, so these
  // ordinary cases end here as well.
  if (!run || !run->status.success()) return std::nullopt;
  return std::move(run->stdout_text);
}

}  // namespace

Result<fs::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // The call returns the length without the final null, or the buffer size if the name was cut.
    // With MAX_PATH at 260, a path of 300 characters first returns 260, the buffer grows to 520,
    // the second call returns 300, and the resize removes the padding.
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(last_os_error());
    // A name that filled the buffer may have been cut.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

std::span<const char* const> codex_names() { return kCodexNames; }
std::span<const char* const> claude_names() { return kClaudeNames; }
InstallLayout install_layout() { return InstallLayout::Windows; }
const char* node_beside_shim() { return "node.exe"; }
std::span<const char* const> node_names() { return kNodeNames; }

std::vector<std::string> path_entries() {
  auto path = env_text("PATH");
  if (!path) return {};
  // Quotes have to go before the absolute test, since an entry that still began with `"` would not
  // count as absolute.
  return absolute_entries(split_windows_path_list(*path));
}

std::vector<fs::path> stored_path_dirs() {
  std::vector<fs::path> dirs;
  for (const char* key : kRegistrySources) {
    auto out = system_program_output({"reg.exe", "query", key, "/v", "Path"});
    // One source without a Path value must not keep the other from being read.
    if (!out) continue;
    // The absolute test has to follow the expansion inside registry_path_entries:
    // `%SystemRoot%\system32` is relative as written and absolute once expanded. An entry that
    // starts with an unknown variable stays relative and is dropped.
    for (auto& entry : absolute_entries(registry_path_entries(*out))) dirs.push_back(path_from_utf8(entry));
  }
  return dirs;
}

std::vector<std::string> name_variants(std::string_view name) { return windows_name_variants(name); }

std::vector<fs::path> dedup_paths(const std::vector<fs::path>& paths) { return dedup_paths_ignore_case(paths); }

std::vector<fs::path> where_lookup(std::string_view name) {
  auto out = system_program_output({"where.exe", std::string(name)});
  if (!out) return {};
  std::vector<fs::path> found;
  // A hit in the current folder survives only if PATH itself lists that folder; the order is the
  // one where.exe printed.
  for (auto& line : where_paths_in(where_output_paths(*out), path_entries())) found.push_back(path_from_utf8(line));
  return found;
}

std::vector<fs::path> install_folders(bool for_codex, const std::optional<fs::path>& home) {
  return install_folders_for(InstallLayout::Windows, for_codex, home);
}

std::span<const char* const> extension_bin_folders() { return kExtensionBinFolders; }
const char* extension_program_name() { return "codex.exe"; }
bool is_extension_program(std::string_view file_name) {
  // Folding makes `CODEX.EXE` match too.
  std::string lower = ascii_lower(file_name);
  return lower == "codex" || lower == "codex.exe" || lower == "codex.cmd" || lower == "codex.bat";
}

}  // namespace tc::discovery::sys
