// The configuration file the benchmarks give the connector's binary.
#pragma once

#include "common/json.h"

namespace tc {

// A paired device (server and token null for commands that need neither)
// with the DeepSeek-TUI runtime and the given workspaces.
inline Json bench_connector_config(Json server_url, Json token, Json workspaces = Json::array()) {
  return {{"server_url", std::move(server_url)},
          {"device_id", "bench-device"},
          {"device_label", "bench"},
          {"token", std::move(token)},
          {"workspaces", std::move(workspaces)},
          {"runtime_model", nullptr},
          {"runtime",
           {{"provider", "deepseek-tui"},
            {"command", nullptr},
            {"args", Json::array()},
            {"env", Json::object()},
            {"mode", "exec"},
            {"permission", "full-access"}}}};
}

}  // namespace tc
