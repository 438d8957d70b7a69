// The `runtime` subcommand (set, default, probe) and the runtime switch that
// the server asks for, which reuses `set` and undoes it when the new runtime
// is not ready.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"

namespace tc::app {

// Splits "KEY=VALUE" texts into a map (key trimmed, value as given; a later
// key wins), or "runtime env must be KEY=VALUE: {}".
[[nodiscard]] Result<std::map<std::string, std::string>> parse_runtime_env(const std::vector<std::string>& pairs);

// Performs `runtime set|default|probe` on `config` (changed in place by set
// and default, then saved), writing its result line to standard output.
[[nodiscard]] Result<void> run_runtime_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                 const cli::RuntimeArgs& args);

// The runtime switch of a `runtime.set` request: `set` with the provider as
// sent, no command, args or env, mode "exec" and permission "full-access",
// then a probe. On a status other than "ready" the previous runtime settings
// are put back in `config` and saved. Returns the new RuntimeStatus, or the
// error for the reply. The tests' form: the handler runs the steps below.
[[nodiscard]] Result<Json> switch_runtime(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                            const std::optional<std::string>& provider);
// `runtime set` in two steps: the settings it would store (finding the
// command may run the runtime), then storing and saving them with the
// result line.
struct StagedRuntime {
  config::RuntimeConfig runtime;
  bool detected = false;  // the command was found, not given
};
Result<StagedRuntime> stage_runtime_set(const cli::runtime_cmd::Set& args);
Result<void> store_runtime_set(const std::filesystem::path& config_path, config::ConnectorConfig& config, StagedRuntime staged);

// switch_runtime in steps, so that a caller that guards the configuration
// with a lock need not hold it while the runtime is found and probed: the
// settings for the provider, the switch (saved; the settings it replaced are
// returned), then the outcome of the probe (a runtime that is not ready has
// its previous settings put back).
Result<StagedRuntime> stage_runtime_switch(const std::optional<std::string>& provider);
Result<config::RuntimeConfig> begin_runtime_switch(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                           StagedRuntime staged);
Result<Json> finish_runtime_switch(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                   config::RuntimeConfig previous, Json status);

// Detail texts of the switch's trace and standard-error lines.
// "provider={} cli={} current_provider={}" (before the switch).
std::string runtime_switch_requested_detail(const config::ConnectorConfig& config, const std::optional<std::string>& provider);
// "provider={} cli={} status={} command_configured={}" (after a kept switch).
std::string runtime_switch_completed_detail(const config::ConnectorConfig& config, const Json& status);
// "provider={} cli={} error={}" with the error's own message.
std::string runtime_switch_failed_detail(const std::optional<std::string>& provider, const Error& error);

}  // namespace tc::app
