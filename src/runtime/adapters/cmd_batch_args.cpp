/*
 * Builds the argument vector that starts a runtime, passing the runtime's own arguments through
 * cmd_batch_argument when the plan's strategy is "cmd-batch" and copying them unchanged otherwise.
 */
#include "runtime/adapters/cmd_batch_args.h"

#include "common/text.h"

namespace tc::adapters {

Result<std::vector<std::string>> cmd_batch_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    // One argument that cannot be escaped fails the whole list, so a caller never gets a partly
    // escaped vector.
    TC_ASSIGN(std::string escaped, cmd_batch_argument(arg));
    out.push_back(std::move(escaped));
  }
  return out;
}

Result<std::vector<std::string>> launch_argv(const discovery::LaunchPlan& plan, const std::vector<std::string>& runtime_args) {
  std::vector<std::string> argv{path_utf8(plan.executable)};
  argv.insert(argv.end(), plan.prefix_args.begin(), plan.prefix_args.end());
  if (plan.strategy == "cmd-batch") {
    TC_ASSIGN(std::vector<std::string> escaped, cmd_batch_arguments(runtime_args));
    argv.insert(argv.end(), escaped.begin(), escaped.end());
  } else {
    argv.insert(argv.end(), runtime_args.begin(), runtime_args.end());
  }
  return argv;
}

}  // namespace tc::adapters
