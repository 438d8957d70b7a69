/*
 * Hands a run request to the adapter that matches its provider kind and returns that adapter's
 * result unchanged.
 */
#include "runtime/adapters/adapters.h"

namespace tc::adapters {

RuntimeRunResult run_task_runtime(const RuntimeRunRequest& request) {
  switch (request.provider.kind) {
    case RuntimeKind::claude_code: return run_claude_code(request);
    case RuntimeKind::deepseek_tui: return run_deepseek_tui(request);
    case RuntimeKind::codex_cli: return run_codex_cli(request);
    case RuntimeKind::unsupported: break;
  }
  // Reached by `unsupported` and by a value outside the enum.
  return fail("unsupported runtime provider '" + request.provider.text +
              "'. Supported providers: deepseek-tui, codex-cli, claude-code");
}

}  // namespace tc::adapters
