// The connector status message (type "heartbeat") sent over the WebSocket.
#pragma once

#include <string_view>
#include <vector>

#include "common/json_fwd.h"
#include "config/config.h"
#include "server/runtime_probe.h"

namespace tc::server {

// The message kinds and features this build supports, in their fixed order.
const std::vector<std::string_view>& connector_capabilities();

// {"type": "heartbeat", "label", "platform", "connector_version",
//  "capabilities", "runtime_status", "active_command": null}; runs the probe once.
Json build_connector_status(const config::ConnectorConfig& config, const RuntimeProbe& probe);

}  // namespace tc::server
