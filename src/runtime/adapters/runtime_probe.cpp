#include "runtime/adapters/probe.h"

namespace tc {

RuntimeProbe runtime_probe_in_force() {
  return [](const ConnectorConfig& config) { return probe_runtime(config); };
}

}  // namespace tc
