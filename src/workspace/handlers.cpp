/*
 * Connects incoming workspace and git requests to the functions that compute their outcomes, and
 * sends the results back over the link. Most handlers run the outcome function inside guarded and
 * pass its result, good or bad, to send_workspace_response, so a failed request still produces a
 * reply. The folder picker instead moves to a detached thread, which owns its request and link and
 * shares the configuration. The watcher's body sends change notices through the same link without
 * any request.
 */
#include "workspace/handlers.h"

#include <exception>

#include "common/log.h"
#include "common/trace.h"
#include "platform/folder_dialog.h"
#include "platform/thread.h"
#include "workspace/git.h"
#include "workspace/read.h"
#include "workspace/replies.h"
#include "workspace/request.h"
#include "workspace/tree.h"
#include "workspace/watcher.h"

namespace tc::workspace {
namespace {

// Turns an escaped exception into the outcome, so a request is always answered.
template <typename F>
[[nodiscard]] auto guarded(F&& outcome) -> decltype(outcome()) {
  try {
    // The lambda runs before guarded returns, so callers may capture their parameters by
    // reference.
    return outcome();
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}

FolderDialog desktop_dialog() {
  return [](const std::string& title) { return platform::pick_folder_dialog(title); };
}

}  // namespace

Result<void> send_workspace_response(const server::ConnectorLink& link, const std::string& request_id,
                                     const Result<Json>& outcome) {
  WorkspaceReply reply = build_workspace_response(request_id, outcome);
  return server::ws_send_json(link, std::move(reply.message), SendTrace{request_id, std::move(reply.trace_detail)});
}

Result<void> handle_workspace_probe(config::SharedConfig& config, const server::ConnectorLink& link, const Json& request) {
  return send_workspace_response(link, request_id_of(request),
                                 guarded([&] { return workspace_probe_outcome(config, request); }));
}

Result<void> handle_workspace_tree(const std::vector<config::WorkspaceConfig>& workspaces, const server::ConnectorLink& link,
                                   const Json& request) {
  // Kept in a variable because both the error reply and the ready-made text reply need it.
  const std::string id = request_id_of(request);
  // Building the tree and turning it into text both happen under the guard, so an exception in
  // either becomes an error reply. The payload is already JSON text, hence ws_send_text instead of
  // the Json route the other handlers take.
  Result<std::string> payload = guarded([&]() -> Result<std::string> {
    TC_ASSIGN(TreeNode root, workspace_tree_root(workspaces, request));
    return workspace_tree_payload_text(root);
  });
  if (!payload) return send_workspace_response(link, id, fail(std::move(payload).error()));
  return server::ws_send_text(link, workspace_response_text(id, *payload),
                      SendTrace{id, std::string(kWorkspaceResponseOk)});
}

Result<void> handle_workspace_read(const std::vector<config::WorkspaceConfig>& workspaces, const server::ConnectorLink& link,
                                   const Json& request) {
  return send_workspace_response(link, request_id_of(request),
                                 guarded([&] { return workspace_read_outcome(workspaces, request); }));
}

Result<void> handle_git_status(const std::vector<config::WorkspaceConfig>& workspaces, const server::ConnectorLink& link,
                               const Json& request) {
  return send_workspace_response(link, request_id_of(request),
                                 guarded([&] { return git_status_outcome(workspaces, request); }));
}

Result<void> handle_git_diff(const std::vector<config::WorkspaceConfig>& workspaces, const server::ConnectorLink& link,
                             const Json& request) {
  return send_workspace_response(link, request_id_of(request),
                                 guarded([&] { return git_diff_outcome(workspaces, request); }));
}

void trace_workspace_pick(const std::string& command_id, const std::string& phase) {
  write_connector_trace(command_id, phase, "message_type=workspace.pick");
}

Result<void> pick_workspace_folder(config::SharedConfig& config, const server::ConnectorLink& link, const Json& request,
                                   const FolderDialog& dialog) {
  const std::string id = request_id_of(request);
  trace_workspace_pick(id, "workspace_pick_started");
  Result<Json> outcome = guarded([&] { return pick_workspace_outcome(config, request, dialog); });
  // Written for a failed outcome too: it marks the end of the picking work, not its success.
  trace_workspace_pick(id, "workspace_pick_completed");
  return send_workspace_response(link, id, outcome);
}

// Everything is taken by value because the thread may outlive the handler call that started it.
// Failures end here as stderr lines, since nobody joins the thread or reads a result from it.
void run_workspace_pick_thread(std::shared_ptr<config::SharedConfig> config, server::ConnectorLink link, Json request,
                               FolderDialog dialog) {
  const std::string id = request_id_of(request);
  try {
    auto result = pick_workspace_folder(*config, link, request, dialog ? dialog : desktop_dialog());
    // A failed pick already travels inside the reply as its outcome; an error here means that
    // sending the reply failed.
    if (!result) {
      write_connector_trace(id, "workspace_pick_failed", "message_type=workspace.pick error=" + result.error().plain());
      write_stderr_line("workspace.pick failed: " + result.error().plain());
    }
  } catch (const std::exception& e) {
    write_stderr_line(std::string("workspace.pick failed: ") + e.what());
  } catch (...) {
    write_stderr_line("workspace.pick failed: unexpected failure");
  }
}

Result<void> handle_workspace_pick(std::shared_ptr<config::SharedConfig> config, const server::ConnectorLink& link, Json request,
                                   FolderDialog dialog) {
  // Read before request is moved into the lambda, as the catch branch below still needs the id.
  const std::string id = request_id_of(request);
  // Traced before the thread starts, so it comes ahead of "workspace_pick_started" and also
  // appears when no thread could be started.
  trace_workspace_pick(id, "workspace_pick_spawned");
  try {
    // The lambda holds its own copy of the link and takes over the other arguments; it is mutable
    // so that it can move them on into the thread's body.
    platform::start_detached(
        [config = std::move(config), link, request = std::move(request), dialog = std::move(dialog)]() mutable {
          run_workspace_pick_thread(std::move(config), link, std::move(request), std::move(dialog));
        });
  } catch (const std::exception& e) {
    // No thread, no dialog: the request is still answered.
    return send_workspace_response(link, id, fail(std::string("failed to start the folder picker: ") + e.what()));
  }
  // Success means only that the picker thread was started; the chosen folder or the error follows
  // in that thread's reply.
  return {};
}

void run_workspace_watcher_thread(server::ConnectorLink link, std::vector<config::WorkspaceConfig> workspaces, std::stop_token stop) {
  // Capturing link by reference is enough: it is this function's own parameter and lives until
  // run_workspace_watcher_with returns.
  ChangeNoticeSink sink = [&link](Json message, const std::string& command_id) {
    return server::ws_send_json(link, std::move(message), SendTrace{command_id, "message_type=workspace.changed"});
  };
  run_workspace_watcher_with(workspaces, std::move(stop), sink, [](const std::string& line) { write_stderr_line(line); });
}

}  // namespace tc::workspace
