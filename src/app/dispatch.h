// The handlers of the server's messages, by `type`.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/shared_config.h"
#include "server/link.h"
#include "server/request_pool.h"
#include "server/runtime_probe.h"
#include "task/connector_state.h"

namespace tc::app {

// What a handler may use: the connection's own records, on the main thread.
struct DispatchContext {
  // The running connector's one configuration; its path() is "config.json".
  const std::shared_ptr<config::SharedConfig>& config;
  const server::ConnectorLink& link;
  const std::shared_ptr<task::ConnectorState>& state;
  const std::shared_ptr<journal::JournalSyncGate>& gate;
  const server::RuntimeProbe& probe;
  // The connection's request threads.
  const std::shared_ptr<server::RequestPool>& pool;
};

// Takes the message over. Runs on the main thread and never waits long: the
// workspace, git and runtime requests and the kills of task.cancel go to the
// request threads, and workspace.pick and task.start to threads of their own.
using MessageHandler = Result<void> (*)(DispatchContext& ctx, Json& message);

struct DispatchEntry {
  std::string_view type;
  MessageHandler handler;
};

// The types this build handles, each with its handler.
const std::vector<DispatchEntry>& dispatch_table();

// Hands the message to the handler of its `type` (matched exactly). A message
// without a text `type`, or of a type without a handler, is ignored. The
// handler's error is returned unchanged; it ends the connection.
[[nodiscard]] Result<void> dispatch_server_message(DispatchContext& ctx, Json message);

}  // namespace tc::app
