// Stand-ins until the CodeX CLI and Claude Code adapters are built: they fail
// honestly instead of pretending to run. Delete this file together with
// adding codex_cli*.cpp and claude_code*.cpp.
#include "runtime/adapters/adapters.h"

namespace tc {

RuntimeRunResult run_codex_cli(const RuntimeRunRequest&) {
  return fail("runtime provider not available in this build: codex-cli");
}

RuntimeRunResult run_claude_code(const RuntimeRunRequest&) {
  return fail("runtime provider not available in this build: claude-code");
}

}  // namespace tc
