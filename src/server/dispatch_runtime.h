// The server's runtime requests: runtime.probe and runtime.set.
#pragma once

#include "common/error.h"
#include "common/json.h"
#include "config/shared_config.h"
#include "server/link.h"
#include "server/runtime_probe.h"

namespace tc {

// Answers with the RuntimeStatus of the runtime in force.
Result<void> handle_runtime_probe(const ConnectorConfig& config, const ConnectorLink& link, const Json& message,
                                  const RuntimeProbe& probe);

// Switches the stored runtime to the requested provider (kept only when the
// new runtime is ready), traces and reports the switch, answers it, and after
// a kept switch queues a new status message. A failed switch is reported in
// the reply; only a failure to queue ends the connection.
Result<void> handle_runtime_set(SharedConfig& config, const ConnectorLink& link, const Json& message,
                                const RuntimeProbe& probe);

}  // namespace tc
