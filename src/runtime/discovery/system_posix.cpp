/*
 * Gives the Linux answers to what counts as a program, where this executable lies, what the
 * runtimes' files are called and how PATH is read. Many functions return a fixed value or pass
 * straight on to the shared rules; where_lookup combines path_entries with is_program.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/error_code.h"
#include "runtime/discovery/install_folders.h"
#include "runtime/discovery/search_path.h"
#include "runtime/discovery/system.h"

namespace tc::discovery {
namespace fs = std::filesystem;

bool is_program(const fs::path& path) {
  std::error_code ec;
  // The regular-file test is needed because access with X_OK also succeeds on folders that may be
  // entered. Passing `ec` turns a missing file or dangling link into false instead of an
  // exception.
  if (path.empty() || !fs::is_regular_file(path, ec)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace tc::discovery

namespace tc::discovery::sys {

Result<fs::path> current_executable() {
  std::error_code ec;
  // The kernel's link to the running file is read, not resolved further. If that file was unlinked
  // after the start, the text ends in ` (deleted)`.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error(ec));
  return exe;
}

namespace {

// Linux program names carry no extension.
constexpr const char* kCodexNames[] = {"codex"};
constexpr const char* kClaudeNames[] = {"claude"};
constexpr const char* kNodeNames[] = {"node"};

// The bundled program's place inside an extension: the folders for this
// machine, then "bin" itself.
#if defined(__aarch64__)
constexpr const char* kExtensionBinFolders[] = {"linux-aarch64", "linux-arm64", ""};
#else
constexpr const char* kExtensionBinFolders[] = {"linux-x86_64", "linux-x64", ""};
#endif

}  // namespace

// The span views a static array, so callers may hold it for the life of the process.
std::span<const char* const> codex_names() { return kCodexNames; }
std::span<const char* const> claude_names() { return kClaudeNames; }
InstallLayout install_layout() { return InstallLayout::Linux; }
const char* node_beside_shim() { return "node"; }
std::span<const char* const> node_names() { return kNodeNames; }

std::vector<std::string> path_entries() {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  // `/usr/bin::bin:/opt/x` splits into four entries, of which `/usr/bin` and `/opt/x` remain.
  return absolute_entries(split_path_list(path));
}

// There is no registry.
std::vector<fs::path> stored_path_dirs() { return {}; }

std::vector<std::string> name_variants(std::string_view name) { return {std::string(name)}; }

// Linux paths are case-sensitive.
std::vector<fs::path> dedup_paths(const std::vector<fs::path>& paths) { return dedup_paths_exact(paths); }

// No `where` program: a scan of PATH for that exact name.
std::vector<fs::path> where_lookup(std::string_view name) {
  std::vector<fs::path> found;
  // An empty name would join to the folder itself, which is no program.
  if (name.empty()) return found;
  // The scan goes on after a match; a folder listed twice in PATH gives its program twice.
  for (auto& entry : path_entries()) {
    fs::path candidate = fs::path(entry) / std::string(name);
    if (is_program(candidate)) found.push_back(candidate);
  }
  return found;
}

std::vector<fs::path> install_folders(bool for_codex, const std::optional<fs::path>& home) {
  return install_folders_for(InstallLayout::Linux, for_codex, home);
}

std::span<const char* const> extension_bin_folders() { return kExtensionBinFolders; }
const char* extension_program_name() { return "codex"; }
// Case counts: `Codex` is not accepted.
bool is_extension_program(std::string_view file_name) { return file_name == "codex"; }

}  // namespace tc::discovery::sys
