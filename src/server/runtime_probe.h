// How the server messages learn the runtime status they carry: the caller
// hands in the probe (runtime_probe_in_force() in runtime/adapters/runtime_status.h).
#pragma once

#include <functional>

#include "common/json_fwd.h"
#include "config/config.h"

namespace tc::server {

// Returns the RuntimeStatus object of the runtime in force for `config`.
// Called anew for every message or body that carries one.
using RuntimeProbe = std::function<Json(const config::ConnectorConfig&)>;

}  // namespace tc::server
