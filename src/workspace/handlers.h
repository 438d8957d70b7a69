// The connection's handlers of the workspace and git requests, and the
// workspace watcher thread. Each request is answered with exactly one
// workspace.response; a handler fails only when that reply cannot be queued.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "server/link.h"
#include "workspace/picker.h"

namespace tc::workspace {

// Queues the reply with its send trace (command id = the request id).
[[nodiscard]] Result<void> send_workspace_response(const server::ConnectorLink& link, const std::string& request_id,
                                     const Result<Json>& outcome);

// workspace.probe: may change the shared configuration and rewrite "config.json".
[[nodiscard]] Result<void> handle_workspace_probe(config::SharedConfig& config, const server::ConnectorLink& link, const Json& request);
// Inline, on the connection's own copy of the workspace list.
[[nodiscard]] Result<void> handle_workspace_tree(const std::vector<config::WorkspaceConfig>& workspaces, const server::ConnectorLink& link,
                                   const Json& request);
[[nodiscard]] Result<void> handle_workspace_read(const std::vector<config::WorkspaceConfig>& workspaces, const server::ConnectorLink& link,
                                   const Json& request);
[[nodiscard]] Result<void> handle_git_status(const std::vector<config::WorkspaceConfig>& workspaces, const server::ConnectorLink& link,
                               const Json& request);
[[nodiscard]] Result<void> handle_git_diff(const std::vector<config::WorkspaceConfig>& workspaces, const server::ConnectorLink& link,
                             const Json& request);

// workspace.pick: starts the picker thread (never joined) and returns at
// once. The thread holds the shared configuration, used only to save.
// Without a dialog given, the desktop's own folder chooser is used.
[[nodiscard]] Result<void> handle_workspace_pick(std::shared_ptr<config::SharedConfig> config, const server::ConnectorLink& link, Json request,
                                   FolderDialog dialog = {});
// The picker thread's work: dialog, probe, save when asked, reply. Fails
// only when the reply cannot be queued.
[[nodiscard]] Result<void> pick_workspace_folder(config::SharedConfig& config, const server::ConnectorLink& link, const Json& request,
                                   const FolderDialog& dialog);
void run_workspace_pick_thread(std::shared_ptr<config::SharedConfig> config, server::ConnectorLink link, Json request,
                               FolderDialog dialog);
void trace_workspace_pick(const std::string& command_id, const std::string& phase);

// The watcher thread's body: notices go out through the link until
// a stop is requested; "workspace watcher stopped: {}" on a failure.
void run_workspace_watcher_thread(server::ConnectorLink link, std::vector<config::WorkspaceConfig> workspaces, std::stop_token stop);

}  // namespace tc::workspace
