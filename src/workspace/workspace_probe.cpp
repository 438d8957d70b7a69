/*
 * Inspects a folder through the file system and git, and turns the result into a stored config
 * entry or a report record. probe_workspace is the full path: it resolves the folder, checks it,
 * asks git through run_git, picks a label and hashes the identity. Listing starts from stored
 * entries instead and passes them through workspace_probe_from_config without looking at the disk;
 * workspace_probe_to_value gives a record its JSON form. check_workspace_root is the short
 * re-check of a stored root. Nothing is kept between calls.
 */
#include "workspace/workspace_probe.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/process.h"
#include "workspace/path_rules.h"

namespace tc::workspace {
namespace {

// Git runs to its end: the caller waits as long as git takes.
constexpr std::chrono::milliseconds kGitNoLimit = std::chrono::hours(24 * 365);

// For error messages only: arguments are joined without quoting, so the text cannot reliably be
// split back.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

[[nodiscard]] Result<platform::CapturedRun> start_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                                     std::optional<std::size_t> max_bytes = std::nullopt) {
  platform::SpawnOptions options;
  // A repository's own configuration must not make a status or diff start
  // other programs (fsmonitor hooks).
  options.argv = {"git", "-c", "core.quotepath=false", "-c", "core.fsmonitor=false"};
  // The -c options belong to git itself and must stand before the subcommand, so the caller's
  // arguments come last.
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = path_utf8(folder);
  platform::CaptureOptions capture;
  capture.timeout = kGitNoLimit;
  if (max_bytes) capture.max_output_bytes = *max_bytes;
  return platform::run_captured(std::move(options), capture);
}

// Opening the folder for listing is what "can be read" means here.
[[nodiscard]] Result<void> can_list(const std::filesystem::path& folder) {
  TC_TRY(platform::FolderReader::open(folder));
  return {};
}

}  // namespace

std::optional<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto run = start_git(folder, args);
  // An unset key makes `git config --get` exit with 1, so a repository without a remote ends here
  // as well.
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  std::string text = clean_output(run->stdout_text);
  if (text.empty()) return std::nullopt;
  return text;
}

Result<GitOutput> run_git_checked(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  std::optional<std::size_t> max_bytes) {
  auto run = start_git(folder, args, max_bytes);
  if (!run) return fail(std::move(run).error().context("failed to run git " + join_args(args)));
  if (run->timed_out || !run->status.success())
    return fail("git " + join_args(args) + " failed: " + clean_output(run->stderr_text));
  // The byte limit can cut through a character; the conversion comes after it and replaces the
  // broken rest.
  return GitOutput{to_valid_utf8(run->stdout_text), run->stdout_cut};
}

std::string workspace_fingerprint(std::string_view canonical_path_text, const std::optional<std::string>& remote_url) {
  std::string input(canonical_path_text);
  if (remote_url) {
    // A path cannot contain NUL, so it marks where the path ends: "/a" with "b/c" hashes other
    // bytes than "/ab" with "/c".
    input.push_back('\0');
    input += *remote_url;
  }
  return "sha256:" + sha256_hex(input);
}

std::string repo_name_from_remote(std::string_view url) {
  // The ":" serves the short form without a slash: "host:app.git" gives "app.git", then "app".
  // With neither sign the whole text is the name.
  auto pos = url.find_last_of("/:");
  std::string_view name = pos == std::string_view::npos ? url : url.substr(pos + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  return std::string(name);
}

Result<config::WorkspaceConfig> probe_workspace(const std::string& path, const std::optional<std::string>& label) {
  auto resolved = path.empty() ? Result<std::filesystem::path>(fail(os_error(ENOENT)))
                              : platform::canonical_path(path_from_utf8(path));
  if (!resolved) return fail(std::move(resolved).error().context("workspace path does not exist: " + to_valid_utf8(path)));
  const std::filesystem::path canonical = std::move(*resolved);
  const std::string canonical_text = path_text(canonical);

  auto info = platform::file_info(canonical);
  if (!info) return fail(std::move(info).error().context("workspace path is not readable: " + canonical_text));
  // Gone since it was resolved (2 reads "not found" on every system).
  if (!*info) return fail(os_error(ENOENT).context("workspace path is not readable: " + canonical_text));
  if ((*info)->kind != platform::FileKind::Folder) return fail("workspace path is not a directory: " + canonical_text);
  // Metadata can be readable while the listing is refused, so the folder is opened as well.
  if (auto listed = can_list(canonical); !listed)
    return fail(std::move(listed).error().context("workspace path is not readable: " + canonical_text));
  if ((*info)->read_only)
    return fail("workspace path is read-only: " + canonical_text);

  config::WorkspaceConfig ws;
  ws.path = path_utf8(canonical);
  std::optional<std::string> remote;
  auto inside = run_git(canonical, {"rev-parse", "--is-inside-work-tree"});
  // Inside a .git folder git succeeds but prints "false", so the text decides and not just the
  // exit status. A subfolder of a repository counts as one too.
  ws.is_git_repo = inside && *inside == "true";
  if (ws.is_git_repo) {
    remote = run_git(canonical, {"config", "--get", "remote.origin.url"});
    // With a detached HEAD git prints "HEAD", which is then stored as the branch; before the first
    // commit it fails and no branch is stored.
    ws.repo_branch = run_git(canonical, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (remote) {
      ws.repo_name = repo_name_from_remote(*remote);
      ws.repo_remote_url = redact_url(*remote);
    }
  }
  // A given label wins over the repository name, and that over the folder name; a blank one counts
  // as not given.
  if (label && !is_blank(*label)) {
    ws.label = *label;
  } else if (ws.repo_name) {
    ws.label = *ws.repo_name;
  } else {
    std::filesystem::path name = canonical.filename();
    // A root such as "/" has no last component, hence the fixed word.
    ws.label = name.empty() ? "workspace" : path_text(name);
  }
  // Uses the remote as git printed it, not the redacted copy in `ws`. A changed remote gives the
  // same folder a new fingerprint.
  ws.fingerprint = workspace_fingerprint(canonical_text, remote);
  return ws;
}

WorkspaceProbe workspace_probe_from_config(const config::WorkspaceConfig& workspace, bool flag,
                                           std::optional<std::string> reason) {
  WorkspaceProbe p;
  p.ok = p.readable = p.writable = flag;
  p.label = workspace.label;
  p.fingerprint = workspace.fingerprint;
  p.repo_name = workspace.repo_name;
  // An entry stored before redaction existed still never shows its credentials.
  if (workspace.repo_remote_url) p.repo_remote_url = redact_url(*workspace.repo_remote_url);
  p.repo_branch = workspace.repo_branch;
  p.is_git_repo = workspace.is_git_repo;
  p.reason = std::move(reason);
  return p;
}

// ok, readable and writable keep their default of false, and the label and fingerprint stay empty.
WorkspaceProbe failed_workspace_probe(std::string reason) {
  WorkspaceProbe p;
  p.reason = std::move(reason);
  return p;
}

std::vector<WorkspaceProbe> list_workspace_probes(const std::vector<config::WorkspaceConfig>& workspaces) {
  std::vector<WorkspaceProbe> out;
  out.reserve(workspaces.size());
  // Reports the entry as ok from the stored data alone; whether the folder still exists is not
  // looked up.
  for (const auto& ws : workspaces) out.push_back(workspace_probe_from_config(ws, true, std::nullopt));
  return out;
}

Json workspace_probe_to_value(const WorkspaceProbe& p) {
  // An absent value is written as null, so records have the same keys whatever is known of the
  // folder.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(to_valid_utf8(*v)) : Json(nullptr); };
  Json j = Json::object();
  j["ok"] = p.ok;
  j["label"] = to_valid_utf8(p.label);
  j["fingerprint"] = p.fingerprint;
  j["repo_name"] = opt(p.repo_name);
  j["repo_remote_url"] = opt(p.repo_remote_url);
  j["repo_branch"] = opt(p.repo_branch);
  j["is_git_repo"] = p.is_git_repo;
  j["readable"] = p.readable;
  j["writable"] = p.writable;
  j["reason"] = opt(p.reason);
  return j;
}

std::string serialize_workspace_probe(const WorkspaceProbe& probe) {
  return dump_pretty(workspace_probe_to_value(probe));
}

Result<void> check_workspace_root(const config::WorkspaceConfig& workspace) {
  auto info = platform::file_info(path_from_utf8(workspace.path));
  // A failed lookup and a missing folder give the same message, and the lookup's own error is left
  // out of it.
  if (!info || !*info)
    return fail("workspace '" + workspace.label +
                "' is no longer available on this device. Reconnect or update the local directory path.");
  if ((*info)->kind != platform::FileKind::Folder)
    return fail("workspace '" + workspace.label +
                "' points to a file, not a directory. Reconnect or update the local directory path.");
  if (auto listed = can_list(path_from_utf8(workspace.path)); !listed)
    return fail(std::move(listed).error().context(
        "workspace '" + workspace.label +
        "' cannot be read. Check local filesystem permissions or reconnect the directory."));
  return {};
}

}  // namespace tc::workspace
