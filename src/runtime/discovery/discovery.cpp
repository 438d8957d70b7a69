/*
 * Finds a working program for CodeX CLI or Claude Code by gathering paths where it might be and
 * accepting the first whose --version run succeeds. Each discover function fills an ordered list
 * from the search path, `where` and known folders, then passes it to one shared routine with its
 * failure texts and its way of building the version command line. That routine tries the
 * configured command before the list, so order decides which of several installs wins. Gathered
 * paths may name files that do not exist; the version run weeds them out.
 */
#include "runtime/discovery/discovery.h"

#include <system_error>

#include "common/text.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/links.h"
#include "runtime/discovery/launch_plan.h"
#include "runtime/discovery/search_path.h"
#include "runtime/discovery/system.h"
#include "runtime/discovery/version_run.h"

namespace tc::discovery {
namespace fs = std::filesystem;

namespace {

// Counted for each extension folder separately, since every search starts with an empty hits
// vector.
constexpr std::size_t kMaxExtensionHits = 24;
// Folder levels below the extension folder that are still listed: it is listed at 6, its
// subfolders at 5, and those at 0 are listed but not descended into.
constexpr int kExtensionDepth = 6;

// Editor folders below home whose "extensions" may bundle CodeX CLI.
constexpr const char* kEditorFolders[] = {".vscode", ".vscode-insiders", ".cursor",
                                          ".cursor-insiders", ".windsurf", ".trae"};

// Adds the fixed bin paths of each matching extension before the hits of the recursive search, so
// the expected places are tried first. An editor that is not installed sets `ec`, which skips its
// loop and leaves the other editors unaffected.
void extension_bundle_candidates(const fs::path& home, std::vector<fs::path>& out) {
  for (const char* editor : kEditorFolders) {
    std::error_code ec;
    fs::directory_iterator it(home / path_from_utf8(editor) / "extensions", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = ascii_lower(path_text(it->path().filename()));
      if (!name.starts_with("openai.chatgpt-")) continue;
      const fs::path& p = it->path();
      const fs::path program = path_from_utf8(sys::extension_program_name());
      // An empty entry stands for the bin folder itself. These paths are added without looking
      // whether the file exists.
      for (const char* sub : sys::extension_bin_folders())
        out.push_back(*sub ? p / "bin" / path_from_utf8(sub) / program : p / "bin" / program);
      std::vector<fs::path> hits;
      find_codex_in_extension(p, kExtensionDepth, hits);
      out.insert(out.end(), hits.begin(), hits.end());
    }
  }
}

// A blank setting counts as none, so a failed search then reports "not installed" rather than a
// bad configured command.
std::optional<std::string> trimmed_configured(const std::optional<std::string>& configured) {
  if (!configured || is_blank(*configured)) return std::nullopt;
  return std::string(trim_unicode(*configured));
}

using VersionArgv = std::vector<std::string> (*)(const fs::path&);

struct RuntimeSearch {
  const char* display;        // in the configured failure
  const char* not_installed;  // when nothing was configured
  const char* also_failed;    // "{}; automatic ... detection also failed"
  VersionArgv version_argv;
};

// Tries candidates in order; a candidate that hangs on --version is no
// "not installed": when nothing else answers, that is what the user is told.
class VersionChecks {
 public:
  // Keeps a reference, so `search` must outlive this object.
  explicit VersionChecks(const RuntimeSearch& search) : search_(search) {}
  bool passes(const fs::path& candidate) {
    auto run = run_version_command(search_.version_argv(candidate));
    // A run that finished decides by its exit alone; only a run that failed with an error can
    // count as hung below. The first hang is kept and later ones do not replace it.
    if (run) return run->success;
    if (!hung_ && run.error().plain().starts_with("timed out"))
      hung_ = std::string(search_.display) + " at '" + path_text(candidate) + "' " + run.error().plain();
    return false;
  }
  const std::optional<std::string>& hung() const { return hung_; }

 private:
  const RuntimeSearch& search_;
  std::optional<std::string> hung_;
};

// Returns the first path that passes, configured before automatic. When none does, a hang is
// reported ahead of a configured command that failed, and that ahead of "not installed", so the
// most specific cause reaches the user.
[[nodiscard]] Result<fs::path> discover_with(const RuntimeSearch& search, const std::optional<std::string>& configured,
                               std::vector<fs::path> automatic) {
  VersionChecks checks(search);
  std::optional<std::string> configured_failure;
  if (auto c = trimmed_configured(configured)) {
    // Absolute before it is probed: the run starts it from the workspace. A
    // bare name is looked up in the search folders, never the current one.
    const fs::path given = path_from_utf8(*c);
    std::error_code ec;
    // With "codex" there is no parent path, so this step is skipped; "./codex" has one and is
    // resolved against the current folder. The error code keeps a failing fs::absolute from
    // throwing.
    if (const fs::path path = fs::absolute(given, ec); !ec && given.has_parent_path() && checks.passes(path))
      return path;
    // Also reached by a path that failed its check above. If this fails too, the text is kept and
    // the automatic candidates still get their turn.
    if (auto found = find_in_search_path(*c); found && checks.passes(*found)) return *found;
    configured_failure = std::string("configured ") + search.display +
                         " command was not found or is not executable: " + *c;
  }
  // Duplicates are dropped first because each check starts a process, and a hanging program would
  // cost its timeout again.
  for (const auto& candidate : sys::dedup_paths(automatic))
    if (candidate.is_absolute() && checks.passes(candidate)) return candidate;
  if (checks.hung()) return fail(*checks.hung());
  if (configured_failure) return fail(*configured_failure + "; " + search.also_failed);
  return fail(search.not_installed);
}

}  // namespace

Result<fs::path> current_executable_path() {
  TC_ASSIGN_CTX(fs::path exe, sys::current_executable(), "failed to locate current executable");
  return exe;
}

std::vector<std::string> direct_version_argv(const fs::path& path) { return {path_utf8(path), "--version"}; }

// Puts the plan's prefix before the flag, so a shim resolved to a script gives {node, script,
// "--version"}: the flag reaches the script and not Node.js.
std::vector<std::string> launch_plan_version_argv(const fs::path& path) {
  LaunchPlan plan = resolve_command_launch(path_text(path));
  std::vector<std::string> argv{path_utf8(plan.executable)};
  argv.insert(argv.end(), plan.prefix_args.begin(), plan.prefix_args.end());
  argv.push_back("--version");
  return argv;
}

std::vector<std::string> codex_version_argv(const fs::path& path) { return direct_version_argv(path); }
std::vector<std::string> claude_version_argv(const fs::path& path) { return launch_plan_version_argv(path); }

// `hits` is shared by the whole recursion, which makes the cap a total over all levels. A folder
// that cannot be listed ends only its own level, and an entry whose status cannot be read is
// passed over.
void find_codex_in_extension(const fs::path& folder, int depth, std::vector<fs::path>& hits) {
  if (hits.size() >= kMaxExtensionHits) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Checked again for each entry, as a recursive call may have filled the vector.
    if (hits.size() >= kMaxExtensionHits) return;
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    if (entry_ec || platform::is_link(it->path())) continue;
    if (fs::is_directory(status)) {
      if (depth > 0) find_codex_in_extension(it->path(), depth - 1, hits);
    } else if (sys::is_extension_program(path_text(it->path().filename()))) {
      hits.push_back(it->path());
    }
  }
}

// Without a home folder the editor extensions are skipped, but the install folders are still asked
// for, since some come from environment variables alone.
std::vector<fs::path> codex_candidates() {
  std::vector<fs::path> out;
  auto home = platform::user_profile_dir();
  if (home) extension_bundle_candidates(*home, out);
  for (const auto& folder : sys::install_folders(true, home))
    for (const char* name : sys::codex_names()) out.push_back(folder / path_from_utf8(name));
  return out;
}

Result<fs::path> discover_codex_cli(const std::optional<std::string>& configured) {
  static const RuntimeSearch search{"CodeX CLI", "CodeX CLI is not installed or not on PATH",
                                    "automatic CodeX CLI detection also failed", codex_version_argv};
  std::vector<fs::path> automatic;
  // Order of preference: the search path, `where`, editor extensions, then install folders. A path
  // found by several routes keeps its place in this list until discover_with removes duplicates.
  for (const char* name : sys::codex_names())
    if (auto found = find_in_search_path(name)) automatic.push_back(*found);
  for (auto& p : where_lookup("codex")) automatic.push_back(p);
  for (auto& p : codex_candidates()) automatic.push_back(p);
  return discover_with(search, configured, std::move(automatic));
}

Result<fs::path> discover_claude_code(const std::optional<std::string>& configured) {
  static const RuntimeSearch search{"Claude Code", "Claude Code CLI is not installed or not on PATH",
                                    "automatic Claude Code detection also failed", claude_version_argv};
  std::vector<fs::path> automatic;
  for (const char* name : sys::claude_names())
    if (auto found = find_in_search_path(name)) automatic.push_back(*found);
  for (auto& p : where_lookup("claude")) automatic.push_back(p);
  // `false` selects the Claude Code folders; no editor extensions are searched for this runtime.
  for (const auto& folder : sys::install_folders(false, platform::user_profile_dir()))
    for (const char* name : sys::claude_names()) automatic.push_back(folder / path_from_utf8(name));
  return discover_with(search, configured, std::move(automatic));
}

}  // namespace tc::discovery
