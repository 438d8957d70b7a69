// Can the runtime in force run tasks now? The answer as a RuntimeStatus JSON
// object; the probe never fails. Its version run is the one discovery made,
// answered from what was kept while the executable is unchanged.
#pragma once

#include "common/json_fwd.h"
#include "config/config.h"
#include "server/runtime_probe.h"

namespace tc::adapters {

// The RuntimeStatus of the provider in force.
Json probe_runtime(const config::ConnectorConfig& config);
// The Claude Code branch of probe_runtime.
Json probe_claude_code(const config::ConnectorConfig& config);

// probe_runtime as the messages' probe; tests pass their own.
server::RuntimeProbe runtime_probe_in_force();

}  // namespace tc::adapters
