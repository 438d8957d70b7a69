// The server's runtime requests, runtime.probe and runtime.set: each answered
// with one workspace.response; a handler fails only when it cannot queue.
#pragma once

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "runtime/adapters/runtime_status.h"
#include "server/link.h"
#include "server/runtime_probe.h"

namespace tc::app {

// Replies with the RuntimeStatus of the runtime in force for `config`.
[[nodiscard]] Result<void> handle_runtime_probe(const config::ConnectorConfig& config, const server::ConnectorLink& link, const Json& message,
                                  const server::RuntimeProbe& probe = adapters::runtime_probe_in_force());

// Switches the shared configuration to the requested provider (the switch,
// its saves and its probe as one step under the configuration's lock; undone
// when the new runtime is not ready), traces and reports it, replies, and
// after a kept switch queues a new status message built with `probe`.
[[nodiscard]] Result<void> handle_runtime_set(config::SharedConfig& config, const server::ConnectorLink& link, const Json& message,
                                const server::RuntimeProbe& probe = adapters::runtime_probe_in_force());

}  // namespace tc::app
