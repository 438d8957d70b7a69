// The proxied model calls of one connection that wait for llm.response.* messages.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/json.h"

namespace tc {

// One waiting call: the sending end of its channel of whole llm.response.* messages.
struct PendingLlmRequest {
  Sender<Json> sender;
  std::string connector_command_id;
  std::int64_t task_id = 0;
};

// The registry behind "pending llm lock". Each operation holds the lock for one
// map operation only.
class PendingLlmRegistry {
 public:
  // Adds or replaces the entry of `request_id`.
  void insert(const std::string& request_id, PendingLlmRequest request);
  // A copy of the entry's sending end, when the id has an entry.
  std::optional<Sender<Json>> sender_for(const std::string& request_id) const;
  bool contains(const std::string& request_id) const;
  std::size_t size() const;

  struct Collected {
    std::string request_id;
    Sender<Json> sender;
    std::string connector_command_id;
    std::int64_t task_id = 0;
  };
  // The entries of one command, ascending by request id; they stay in the map.
  std::vector<Collected> collect_for_command(const std::string& connector_command_id) const;

 private:
  friend void remove_pending_llm_request(PendingLlmRegistry& registry, const std::string& request_id);
  mutable std::mutex mutex_;  // "pending llm lock"
  std::map<std::string, PendingLlmRequest> entries_;
};

// Removes the entry (and with it its sending end); an absent id changes nothing.
void remove_pending_llm_request(PendingLlmRegistry& registry, const std::string& request_id);

}  // namespace tc
