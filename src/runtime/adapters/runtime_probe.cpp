/*
 * Wraps probe_runtime in a callable that receives the connector configuration at each call.
 */
#include "runtime/adapters/probe.h"

#include "common/json.h"

namespace tc::adapters {

server::RuntimeProbe runtime_probe_in_force() {
  return [](const config::ConnectorConfig& config) { return probe_runtime(config); };
}

}  // namespace tc::adapters
