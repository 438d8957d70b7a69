#include "llm_proxy/pending_llm.h"

namespace tc {

void PendingLlmRegistry::insert(const std::string& request_id, PendingLlmRequest request) {
  std::optional<PendingLlmRequest> replaced;
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(request_id, std::move(request));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(request);
  }
}

std::optional<Sender<Json>> PendingLlmRegistry::sender_for(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.sender;
}

bool PendingLlmRegistry::contains(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  return entries_.count(request_id) != 0;
}

std::size_t PendingLlmRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<PendingLlmRegistry::Collected> PendingLlmRegistry::collect_for_command(
    const std::string& connector_command_id) const {
  std::vector<Collected> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    if (entry.connector_command_id == connector_command_id)
      out.push_back({id, entry.sender, entry.connector_command_id, entry.task_id});
  }
  return out;
}

void remove_pending_llm_request(PendingLlmRegistry& registry, const std::string& request_id) {
  std::optional<PendingLlmRequest> removed;
  {
    std::lock_guard lock(registry.mutex_);
    auto it = registry.entries_.find(request_id);
    if (it == registry.entries_.end()) return;
    removed = std::move(it->second);
    registry.entries_.erase(it);
  }
  // The sending end is released here, after the lock.
}

}  // namespace tc
