// The connection loop: the only code that reads and writes the WebSocket.
#pragma once

#include <chrono>
#include <memory>

#include "common/error.h"
#include "config/shared_config.h"
#include "server/link.h"
#include "server/runtime_probe.h"
#include "server/websocket.h"
#include "task/connector_state.h"

namespace tc::app {

// How long one read waits while the server is silent and nothing is queued.
// Queueing a message wakes the read at once, so this only bounds idle turns.
inline constexpr std::chrono::milliseconds kIdleReadTimeout{5000};

// Turns until the connection ends: send everything queued (in queue order),
// read one frame, answer a ping, route llm.response.* messages to their
// waiting calls and hand every other message to its handler.
// Success when the server sent a close frame; otherwise the error that ended
// the connection, unchanged. Takes over the socket, the receiving end, the
// link and the shares; on return the queue refuses further sends, every model
// call still waiting on this connection is answered with an error, and the
// socket is closed without a closing handshake.
[[nodiscard]] Result<void> run_ws_session(std::shared_ptr<config::SharedConfig> config, std::unique_ptr<server::ws::WebSocket> socket,
                            server::WriterReceiver receiver, server::ConnectorLink link, std::shared_ptr<task::ConnectorState> state,
                            std::shared_ptr<journal::JournalSyncGate> gate,
                            const server::RuntimeProbe& probe,
                            std::chrono::milliseconds idle_read_timeout = kIdleReadTimeout);

}  // namespace tc::app
