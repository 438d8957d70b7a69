/*
 * Chooses the adapter for a run by the configured provider name and hands it the whole request;
 * the adapter's result is returned as it is.
 */
#include "runtime/adapters/adapters.h"
#include "runtime/discovery/settings.h"

namespace tc::adapters {

RuntimeRunResult run_task_runtime(const RuntimeRunRequest& request) {
  // Compared exactly: the provider text is already in its normal form.
  const std::string provider = discovery::effective_runtime_provider(request.config.runtime.provider);
  if (provider == "claude" || provider == "claude-code") return run_claude_code(request);
  if (provider == "deepseek" || provider == "deepseek-tui") return run_deepseek_tui(request);
  if (provider == "codex-cli") return run_codex_cli(request);
  // A name that matches none calls no adapter; the error quotes it beside the supported ones.
  return fail("unsupported runtime provider '" + provider +
              "'. Supported providers: deepseek-tui, codex-cli, claude-code");
}

}  // namespace tc::adapters
