// The proxied model calls of one connection that wait for llm.response.* messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/json_fwd.h"
#include "server/link.h"

namespace tc::llm_proxy {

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
  // Empties the map; its entries, ascending by request id.
  std::vector<Collected> take_all();

 private:
  friend void remove_pending_llm_request(PendingLlmRegistry& registry, const std::string& request_id);
  mutable std::mutex mutex_;  // "pending llm lock"
  std::map<std::string, PendingLlmRequest> entries_;
};

// What a proxy needs of its connection: the writer queue that carries its
// llm.request messages and the registry that its answers come back through.
struct LlmLink {
  server::ConnectorLink link;
  std::shared_ptr<PendingLlmRegistry> pending;
};

// Removes the entry (and with it its sending end); an absent id changes nothing.
void remove_pending_llm_request(PendingLlmRegistry& registry, const std::string& request_id);

// Registers one proxied call before its llm.request is queued, replacing an
// entry of the same id; the waiting side keeps the returned receiving end.
Receiver<Json> register_pending_llm_request(PendingLlmRegistry& registry, const std::string& request_id,
                                            const std::string& connector_command_id, std::int64_t task_id);

// For every text message the connection reads, before its dispatch by type.
// False when `type` is not text beginning with "llm.response."; otherwise the
// message is consumed here: handed unchanged to the call its text
// `request_id` names (a final "llm.response.done" or "llm.response.error"
// then removes the entry), or dropped when there is no such call.
bool route_llm_response(PendingLlmRegistry& registry, const Json& message);

// {"type": "llm.response.error", "request_id", "task_id", "code", "error"}:
// the answer a waiting call gets when the connector itself ends it.
Json local_llm_error(const std::string& request_id, std::int64_t task_id, std::string_view code,
                     std::string_view error);

// {"type": "llm.cancel", "task_id", "connector_command_id", "request_ids"}:
// the server is to stop these model calls.
Json llm_cancel_message(std::int64_t task_id, const std::string& connector_command_id,
                        const std::vector<std::string>& request_ids);

// Answers every call still waiting at once with local_llm_error(code, error)
// and empties the registry; the number answered. Used when the connection
// that would carry their answers has ended.
std::size_t release_all_llm_requests(PendingLlmRegistry& registry, std::string_view code,
                                         std::string_view error);

// Answers every call of one command with local_llm_error("task_cancelled",
// "task cancelled by user") and removes them; their request ids, ascending,
// for the llm.cancel message. Calls of other commands stay.
std::vector<std::string> release_command_llm_requests(PendingLlmRegistry& registry,
                                                      const std::string& connector_command_id);

// The idle limit of one wait, from TESSARYN_LLM_PROXY_RESPONSE_TIMEOUT_SECS:
// an optional "+" and decimal digits only, capped at 3600; anything else
// (or unset) gives 900.
std::uint64_t llm_response_timeout_secs(const char* value);

// The relay's wait for the next message of its call: the message, or
// "llm proxy idle timeout request_id={} timeout_secs={}" after that many
// seconds of silence, or "llm proxy channel disconnected request_id={}" once
// the entry is gone and everything sent has been read. The environment
// variable is read at every call. The relay waits with the form below; the
// tests hold this one to the texts.
[[nodiscard]] Result<Json> recv_llm_response(Receiver<Json>& receiver, const std::string& request_id);

// The same wait, with `idle` in place of sleeping: while nothing is queued it
// is called with the time left and returns false to give the wait up, which
// then ends with nullopt. It must return once the channel's wake hook runs.
[[nodiscard]] Result<std::optional<Json>> recv_llm_response_while(Receiver<Json>& receiver, const std::string& request_id,
                                                    const std::function<bool(std::chrono::milliseconds)>& idle);

}  // namespace tc::llm_proxy
