// The records one connection shares between its threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "journal/state.h"
#include "llm_proxy/pending_llm.h"
#include "task/command_registry.h"

namespace tc::task {

// One per connection attempt, shared (std::shared_ptr) by the connection loop,
// the replay thread and every task thread started on that connection: the
// journal's share, the running commands and the model calls waiting for
// answers on this connection. The command registry is the process's: a task
// outlives the connection that started it, and a cancel must find it
// whichever connection it comes on.
struct ConnectorState : journal::JournalState {
  ConnectorState(const journal::JournalPaths& paths, std::string run_id, std::uint64_t next_seq,
                 std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>());

  const std::shared_ptr<CommandRegistry> registry_owner;
  CommandRegistry& command_registry;
  const std::shared_ptr<llm_proxy::PendingLlmRegistry> pending_llm;
};

std::shared_ptr<ConnectorState> make_connector_state(
    const journal::JournalPaths& paths, std::string run_id, std::uint64_t next_seq,
    std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>());

}  // namespace tc::task
