// How the server messages learn the runtime status they carry.
#pragma once

#include <functional>

#include "common/json_fwd.h"
#include "config/config.h"

namespace tc {

// Returns the RuntimeStatus object of the runtime in force for `config`.
// Called anew for every message or body that carries one.
using RuntimeProbe = std::function<Json(const ConnectorConfig&)>;

// The probe of the runtime discovery (probe_runtime); tests pass their own.
RuntimeProbe runtime_probe_in_force();

}  // namespace tc
