#include "runtime/adapters/adapters.h"

namespace tc {

RuntimeRunResult run_deepseek_tui(const RuntimeRunRequest&) {
  return fail("runtime provider not available in this build: deepseek-tui");
}

}  // namespace tc
