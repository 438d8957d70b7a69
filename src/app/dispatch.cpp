#include "app/dispatch.h"

#include "app/runtime_handlers.h"
#include "common/json.h"
#include "common/log.h"
#include "journal/sync.h"
#include "task/task_cancel.h"
#include "task/task_gc.h"
#include "task/task_start.h"
#include "workspace/handlers.h"

namespace tc::app {
namespace {

[[nodiscard]] Result<void> on_task_gc(DispatchContext& ctx, Json& m) {
  return task::handle_task_gc(ctx.config->path(), ctx.config->snapshot(), *ctx.state, m);
}
[[nodiscard]] Result<void> on_task_command_gc(DispatchContext& ctx, Json& m) {
  return task::handle_task_command_gc(ctx.config->path(), ctx.config->snapshot(), *ctx.state, m);
}
// The connection loop writes the acks.log lines at the end of its turn. An
// acknowledgement that cannot be written is kept in memory (the journal's
// health says why, once), and the connection goes on.
[[nodiscard]] Result<void> on_task_event_ack(DispatchContext& ctx, Json& m) {
  (void)journal::handle_task_event_ack_deferred(*ctx.state, m);
  return {};
}
[[nodiscard]] Result<void> on_command_ack_ack(DispatchContext& ctx, Json& m) {
  (void)journal::handle_command_ack_ack(*ctx.state, m);
  return {};
}
[[nodiscard]] Result<void> on_journal_sync_result(DispatchContext& ctx, Json& m) {
  return task::apply_journal_sync_result(ctx.config->path(), ctx.config->snapshot(), *ctx.state, ctx.link, *ctx.gate, m);
}

[[nodiscard]] Result<void> on_task_start(DispatchContext& ctx, Json& m) {
  Result<task::TaskStart> start = task::parse_task_start(std::move(m));
  write_stderr_line("task.start received: task_id=" + std::to_string(start ? start->task_id : 0));
  // The task runs on its own thread with a copy of the configuration; the loop never waits for it.
  // A message that cannot be read is reported by that thread, as any other failure of the task.
  return task::start_task_start_thread(ctx.config->path(), ctx.config->snapshot(), ctx.link, ctx.state, std::move(start));
}
// Only the mark is set here: a kill that fails is retried for a second,
// which would hold up every event and pong of the connection.
[[nodiscard]] Result<void> on_task_cancel(DispatchContext& ctx, Json& m) {
  TC_ASSIGN(task::MarkedCancel cancel, task::mark_task_cancel(ctx.link, *ctx.state, m));
  ctx.pool->cancels.run([link = ctx.link, state = ctx.state, cancel = std::move(cancel)] {
    if (auto done = task::finish_task_cancel(link, *state, cancel); !done)
      write_stderr_line("task.cancel failed: " + done.error().plain());
  });
  return {};
}

// Replies go out through the link; the only error a handler can return is a
// queue that no longer takes them, and then the connection is ending anyway.
Result<void> on_runtime_set(DispatchContext& ctx, Json& m) {
  ctx.pool->runtime.run([config = ctx.config, link = ctx.link, probe = ctx.probe,
                         request = std::make_shared<const Json>(std::move(m))] {
    (void)handle_runtime_set(*config, link, *request, probe);
  });
  return {};
}
Result<void> on_runtime_probe(DispatchContext& ctx, Json& m) {
  // After the switches that came before it.
  ctx.pool->runtime.run([config = ctx.config, link = ctx.link, probe = ctx.probe,
                         request = std::make_shared<const Json>(std::move(m))] {
    (void)handle_runtime_probe(config->snapshot(), link, *request, probe);
  });
  return {};
}

Result<void> on_workspace_probe(DispatchContext& ctx, Json& m) {
  ctx.pool->workspace_changes.run(
      [config = ctx.config, link = ctx.link, request = std::make_shared<const Json>(std::move(m))] {
        (void)workspace::handle_workspace_probe(*config, link, *request);
      });
  return {};
}
[[nodiscard]] Result<void> on_workspace_pick(DispatchContext& ctx, Json& m) {
  // The picker thread reports its own outcome to the server.
  (void)workspace::handle_workspace_pick(ctx.config, ctx.link, std::move(m));
  return {};
}

using WorkspaceRequest = Result<void> (*)(const std::vector<config::WorkspaceConfig>&, const server::ConnectorLink&, const Json&);

// A read of the workspaces, on the list as the requests before it left it.
Result<void> read_workspaces(DispatchContext& ctx, Json& m, WorkspaceRequest handler) {
  auto request = std::make_shared<const Json>(std::move(m));
  auto answer = [handler, link = ctx.link, request](const std::vector<config::WorkspaceConfig>& workspaces) {
    (void)handler(workspaces, link, *request);
  };
  if (!ctx.pool->workspace_changes.busy()) {
    ctx.pool->reads.run([answer, workspaces = ctx.config->workspaces()] { answer(workspaces); });
    return {};
  }
  ctx.pool->workspace_changes.run([answer, config = ctx.config, pool = std::weak_ptr<server::RequestPool>(ctx.pool)] {
    auto workspaces = config->workspaces();
    if (auto live = pool.lock()) live->reads.run([answer, workspaces] { answer(workspaces); });
  });
  return {};
}
Result<void> on_workspace_tree(DispatchContext& ctx, Json& m) {
  return read_workspaces(ctx, m, workspace::handle_workspace_tree);
}
Result<void> on_workspace_read(DispatchContext& ctx, Json& m) {
  return read_workspaces(ctx, m, workspace::handle_workspace_read);
}
Result<void> on_git_status(DispatchContext& ctx, Json& m) { return read_workspaces(ctx, m, workspace::handle_git_status); }
Result<void> on_git_diff(DispatchContext& ctx, Json& m) { return read_workspaces(ctx, m, workspace::handle_git_diff); }

}  // namespace

const std::vector<DispatchEntry>& dispatch_table() {
  static const std::vector<DispatchEntry> table = {
      {"task.start", on_task_start},
      {"task.cancel", on_task_cancel},
      {"task.gc", on_task_gc},
      {"task.command.gc", on_task_command_gc},
      {"task.event.ack", on_task_event_ack},
      {"task.command.ack.ack", on_command_ack_ack},
      {"journal.sync.result", on_journal_sync_result},
      {"runtime.set", on_runtime_set},
      {"runtime.probe", on_runtime_probe},
      {"workspace.probe", on_workspace_probe},
      {"workspace.pick", on_workspace_pick},
      {"workspace.tree", on_workspace_tree},
      {"workspace.read", on_workspace_read},
      {"git.status", on_git_status},
      {"git.diff", on_git_diff},
  };
  return table;
}

Result<void> dispatch_server_message(DispatchContext& ctx, Json message) {
  if (!message.is_object()) return {};
  auto type = json_string_at(message, "type");
  if (!type) return {};
  for (const auto& entry : dispatch_table())
    if (entry.type == *type) return entry.handler(ctx, message);
  return {};
}

}  // namespace tc::app
