// Registration of the device and its workspaces with the workbench server.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"
#include "server/runtime_probe.h"

namespace tc::server {

// The label shown and sent for this device: the stored label when present
// (even when empty), else the device id.
std::string device_label_or_id(const config::ConnectorConfig& config);

// The bodies carry no folder path and no secret; remote URLs are redacted.
Json build_device_sync_payload(const config::ConnectorConfig& config,
                               const RuntimeProbe& probe);
Json build_workspace_sync_payload(const config::ConnectorConfig& config, const config::WorkspaceConfig& workspace,
                                  const RuntimeProbe& probe);

// Registers the device, then each workspace in list order, stopping at the
// first failure. A dry run prints {"device", "workspaces"} as pretty JSON on
// standard output and sends nothing. Unless quiet, success prints
// "synced device '{}' and {} workspace(s)" on standard output.
[[nodiscard]] Result<void> sync_device(const config::ConnectorConfig& config, bool dry_run, bool quiet,
                         const RuntimeProbe& probe);

}  // namespace tc::server
