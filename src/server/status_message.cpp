/*
 * Assembles the JSON heartbeat that describes this connector to the server. The capability list is
 * fixed for the life of the process, while the label comes from the configuration and the runtime
 * status from the caller's probe, so each message is a snapshot of the moment it was built.
 */
#include "server/status_message.h"

#include "common/json.h"
#include "platform/host.h"
#include "server/api.h"
#include "server/registration.h"

namespace tc::server {

const std::vector<std::string_view>& connector_capabilities() {
  // Built on the first call and shared by reference afterwards; the views point at string
  // literals, so they stay valid.
  static const std::vector<std::string_view> capabilities = {
      "task.start",       "task.cancel",       "task.cancel.current_turn", "deepseek.exec",
      "codex.exec",       "stream-json",       "llm.proxy",                "llm.reasoning_content",
      "runtime.probe",    "runtime.set",       "workspace.probe",          "workspace.pick",
      "workspace.tree",   "workspace.read",    "workspace.watch",          "git.status",
      "git.diff",         "task.event.ack",    "task.event.replay",        "task.command.ack",
      "task.queue_item_id", "journal.sync",    "task.command.gc",          "task.gc",
  };
  return capabilities;
}

Json build_connector_status(const config::ConnectorConfig& config, const RuntimeProbe& probe) {
  Json capabilities = Json::array();
  for (auto c : connector_capabilities()) capabilities.push_back(c);
  Json message = Json::object();
  message["type"] = "heartbeat";
  message["label"] = device_label_or_id(config);
  message["platform"] = platform::platform_name();
  message["connector_version"] = kConnectorVersionText;
  message["capabilities"] = std::move(capabilities);
  // The probe runs on the calling thread and the message waits for it; an empty std::function
  // would throw here.
  message["runtime_status"] = probe(config);
  message["active_command"] = nullptr;
  return message;
}

}  // namespace tc::server
