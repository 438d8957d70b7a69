/*
 * Runs the workspace subcommands by dispatching on the parsed argument variant. Setting a
 * workspace probes the folder, stores and saves the record, then optionally syncs it to the
 * server; probing reports on a folder without storing it. Tree and read first look the workspace
 * up in the configuration and then work from that record. Results go to standard output, while
 * sync messages and the truncation note go to standard error.
 */
#include "app/workspace_command.h"

#include <variant>

#include "common/log.h"
#include "common/text.h"
#include "workspace/read.h"
#include "workspace/tree.h"
#include "workspace/workspace_probe.h"

namespace tc::app {
namespace {

// Blank text counts as absent, so a token of only spaces does not trigger a sync.
bool present(const std::optional<std::string>& v) { return v && !is_blank(*v); }

}  // namespace

// The probe comes first, so a folder that fails it leaves the configuration untouched. Saving
// precedes the sync, so the local record survives a server failure.
Result<void> run_workspace_set(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                               const cli::workspace_cmd::Set& args, const WorkspaceSync& sync) {
  TC_ASSIGN(config::WorkspaceConfig ws, workspace::probe_workspace(args.path, args.label));
  config::upsert_workspace(config.workspaces, ws);
  TC_TRY(config::save_config(config_path, config));
  // An empty `sync`, the default in run_workspace_command, skips this step, as does a missing
  // token or server URL.
  if (sync && present(config.token) && present(config.server_url)) {
    auto synced = sync(config);
    if (synced) {
      write_stderr_line("synced workspaces to server");
    } else {
      // A failed sync is only a warning; the command still prints its result and succeeds.
      write_stderr_line("warning: workspace saved locally but sync failed: " + synced.error().full());
    }
  }
  write_stdout(workspace::serialize_workspace_probe(workspace::workspace_probe_from_config(ws, true, std::nullopt)) + "\n");
  return {};
}

// A failed probe is a result to print, not an error to return, so this succeeds either way.
Result<void> run_workspace_probe(const cli::workspace_cmd::Probe& args) {
  auto probed = workspace::probe_workspace(args.path, std::nullopt);
  workspace::WorkspaceProbe probe = probed ? workspace::workspace_probe_from_config(*probed, true, std::nullopt)
                                : workspace::failed_workspace_probe(probed.error().plain());
  if (args.json) {
    write_stdout(workspace::serialize_workspace_probe(probe) + "\n");
  } else if (probe.ok) {
    write_stdout("ok " + probe.label + "\n");
  } else {
    write_stdout("failed " + probe.reason.value_or("") + "\n");
  }
  return {};
}

Result<void> run_workspace_tree(const config::ConnectorConfig& config, const cli::workspace_cmd::Tree& args) {
  TC_ASSIGN(config::WorkspaceConfig ws, config::find_workspace(config.workspaces, args.workspace));
  TC_ASSIGN(workspace::TreeNode root, workspace::collect_workspace_tree(ws, args.max_depth));
  if (args.json) {
    // Written piece by piece, so the whole tree's JSON need not be held as one string here.
    workspace::write_tree_node_json(root, [](std::string_view piece) { write_stdout(piece); });
    write_stdout("\n");
  } else {
    workspace::print_tree_node(root, 0);
  }
  return {};
}

Result<void> run_workspace_read(const config::ConnectorConfig& config, const cli::workspace_cmd::Read& args) {
  TC_ASSIGN(config::WorkspaceConfig ws, config::find_workspace(config.workspaces, args.workspace));
  TC_ASSIGN(workspace::TextRead read, workspace::read_workspace_text(ws, args.path, workspace::kCliTextReadLimit));
  write_stdout(read.text);
  // Sent to standard error so that redirected output holds only the file's text.
  if (read.truncated) write_stderr_raw("\n[truncated at " + std::to_string(workspace::kCliTextReadLimit) + " bytes]\n");
  return {};
}

// get_if gives null for an alternative the variant does not hold, so each test falls through to
// the next until one matches.
Result<void> run_workspace_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                   const cli::WorkspaceArgs& args, const WorkspaceSync& sync) {
  if (auto* set = std::get_if<cli::workspace_cmd::Set>(&args.command)) return run_workspace_set(config_path, config, *set, sync);
  if (auto* probe = std::get_if<cli::workspace_cmd::Probe>(&args.command)) return run_workspace_probe(*probe);
  if (auto* tree = std::get_if<cli::workspace_cmd::Tree>(&args.command)) return run_workspace_tree(config, *tree);
  if (auto* read = std::get_if<cli::workspace_cmd::Read>(&args.command)) return run_workspace_read(config, *read);
  return fail("workspace list and remove are not handled by the workspace services");
}

}  // namespace tc::app
