// Arguments handed to a batch file through cmd.exe ("cmd-batch" launch
// plans): quoted and escaped so that each reaches the program behind the
// batch file as literal text and never acts as interpreter syntax.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/process_text.h"
#include "runtime/discovery/launch_plan.h"

namespace tc::adapters {

using platform::cmd_batch_argument;
[[nodiscard]] Result<std::vector<std::string>> cmd_batch_arguments(const std::vector<std::string>& args);

// The argument vector that starts a runtime by its plan: the executable, the
// plan's prefix arguments, then the runtime's own (escaped under "cmd-batch").
[[nodiscard]] Result<std::vector<std::string>> launch_argv(const discovery::LaunchPlan& plan, const std::vector<std::string>& runtime_args);

}  // namespace tc::adapters
