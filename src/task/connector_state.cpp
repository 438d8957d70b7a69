#include "task/connector_state.h"

namespace tc {

ConnectorState::ConnectorState(const JournalPaths& paths, std::string run_id, std::uint64_t next_seq)
    : JournalState(paths, std::move(run_id), next_seq), pending_llm(std::make_shared<PendingLlmRegistry>()) {}

std::shared_ptr<ConnectorState> make_connector_state(const JournalPaths& paths, std::string run_id,
                                                     std::uint64_t next_seq) {
  return std::make_shared<ConnectorState>(paths, std::move(run_id), next_seq);
}

}  // namespace tc
