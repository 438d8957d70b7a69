/*
 * Builds the per-connection state from the journal's arguments, a command registry that may be
 * shared with other connections, and a fresh registry of pending model calls.
 */
#include "task/connector_state.h"

namespace tc::task {

// The registry must not be null, because command_registry is bound by dereferencing
// registry_owner. That works only while registry_owner is declared first in the struct.
ConnectorState::ConnectorState(const journal::JournalPaths& paths, std::string run_id, std::uint64_t next_seq,
                               std::shared_ptr<CommandRegistry> registry)
    : journal::JournalState(paths, std::move(run_id), next_seq),
      registry_owner(std::move(registry)),
      command_registry(*registry_owner),
      pending_llm(std::make_shared<llm_proxy::PendingLlmRegistry>()) {}

std::shared_ptr<ConnectorState> make_connector_state(const journal::JournalPaths& paths, std::string run_id,
                                                     std::uint64_t next_seq,
                                                     std::shared_ptr<CommandRegistry> registry) {
  return std::make_shared<ConnectorState>(paths, std::move(run_id), next_seq, std::move(registry));
}

}  // namespace tc::task
