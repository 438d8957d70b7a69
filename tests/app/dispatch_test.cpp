#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "server/status_message.h"

namespace tc::app {
namespace {

// What the connector announces and what its dispatch table answers cannot
// drift apart: every announced request type has a handler, and every handler
// answers an announced request or a reply to one.
TEST(Dispatch, AnnouncedCapabilitiesAndHandlersMatch) {
  // Capabilities that name a feature of the connection, not a message the
  // server sends.
  const std::vector<std::string_view> features = {
      "task.cancel.current_turn", "deepseek.exec",     "codex.exec",       "stream-json",
      "llm.proxy",                "llm.reasoning_content", "workspace.watch", "task.event.replay",
      "task.command.ack",         "task.queue_item_id", "journal.sync",
  };
  const auto& capabilities = server::connector_capabilities();
  const auto announced = [&](std::string_view name) {
    return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
  };
  const auto handled = [](std::string_view type) {
    const auto& table = dispatch_table();
    return std::any_of(table.begin(), table.end(), [&](const DispatchEntry& e) { return e.type == type; });
  };

  for (std::string_view feature : features) EXPECT_TRUE(announced(feature)) << feature;
  for (std::string_view capability : capabilities) {
    const bool feature = std::find(features.begin(), features.end(), capability) != features.end();
    EXPECT_NE(feature, handled(capability)) << capability;
  }
  for (const DispatchEntry& entry : dispatch_table()) {
    std::string_view type = entry.type;
    // The server's answers to what the connector sent: "X.ack", "X.result".
    for (std::string_view reply : {".ack", ".result"})
      if (!announced(type) && type.ends_with(reply)) type.remove_suffix(reply.size());
    EXPECT_TRUE(announced(type)) << entry.type;
  }
}

}  // namespace
}  // namespace tc::app
