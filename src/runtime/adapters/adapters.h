// The one door from task execution into the runtimes: a run request, the
// dispatch by the provider in force, and the three adapters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "llm_proxy/pending_llm.h"
#include "runtime/adapters/provider.h"
#include "runtime/adapters/run_inputs.h"
#include "runtime/adapters/run_sink.h"
#include "server/link.h"

namespace tc::adapters {

// Everything one run needs; built by the task.start handler, used by one run.
struct RuntimeRunRequest {
  config::ConnectorConfig config;      // the task thread's own copy
  RuntimeProvider provider;            // in force when the task started
  std::string workspace_path;  // as stored (it may carry a verbatim prefix)
  std::int64_t task_id = 0;
  std::string prompt;
  std::string connector_command_id;
  std::vector<TaskAttachment> attachments;         // CodeX CLI only
  std::optional<std::string> permission_override;  // CodeX CLI and Claude Code only
  std::optional<RuntimeSession> resume_session;
  server::ConnectorLink link;              // the writer queue, for the run's model-call proxy
  // The model calls waiting for answers on this connection, also for the proxy.
  std::shared_ptr<llm_proxy::PendingLlmRegistry> pending_llm = std::make_shared<llm_proxy::PendingLlmRegistry>();
  std::shared_ptr<RunSink> sink;  // never null
};

// The runtime's own session id when the run captured one.
using RuntimeRunResult = Result<std::optional<std::string>>;

// Picks the adapter of the request's provider; an unsupported one fails with
// "unsupported runtime provider '...'" and nothing is started.
RuntimeRunResult run_task_runtime(const RuntimeRunRequest& request);

RuntimeRunResult run_deepseek_tui(const RuntimeRunRequest& request);
RuntimeRunResult run_codex_cli(const RuntimeRunRequest& request);
RuntimeRunResult run_claude_code(const RuntimeRunRequest& request);

}  // namespace tc::adapters
