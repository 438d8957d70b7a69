// Fixed values of the connector's conversation with the workbench server.
#pragma once

#include <string_view>

#include "build_config.h"

namespace tc::server {

// The `client` / `source` value that names this program to the server.
inline constexpr std::string_view kConnectorClientName = "tessaryn-connector";
inline constexpr std::string_view kConnectorVersionText = TC_VERSION_TEXT;

inline constexpr std::string_view kPairingExchangePath = "/api/coding/connector/pairing-code/exchange";
inline constexpr std::string_view kDeviceRegistrationPath = "/api/coding/connector/devices";
inline constexpr std::string_view kWorkspaceRegistrationPath = "/api/coding/workspaces";

}  // namespace tc::server
