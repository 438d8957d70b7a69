/*
 * Matches llm.response.* messages from the connection to the calls that wait for them, through a
 * mutex-guarded map from request id to the sending end of a channel. A call is registered first;
 * route_llm_response then feeds its channel, and the waiting side reads it with one of the recv
 * functions. A final answer, a cancelled command or the end of the connection removes the entry.
 * Messages are sent on senders copied or moved out of the map, after the lock is released, so a
 * send never holds up the registry.
 */
#include "llm_proxy/pending_llm.h"

#include <algorithm>
#include <chrono>

#include "common/env.h"
#include "common/json.h"
#include "common/text.h"

namespace tc::llm_proxy {

void PendingLlmRegistry::insert(const std::string& request_id, PendingLlmRequest request) {
  // Declared before the lock so that it is destroyed after it: the replaced sender is let go with
  // the mutex already free.
  std::optional<PendingLlmRequest> replaced;
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(request_id, std::move(request));
  if (!inserted) {
    replaced = std::move(it->second);
    // try_emplace leaves its arguments untouched when the key exists, so `request` is still whole
    // here.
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
    // A scan of the whole map, since it is keyed by request id and not by command.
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

std::vector<PendingLlmRegistry::Collected> PendingLlmRegistry::take_all() {
  std::map<std::string, PendingLlmRequest> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the map in one step under the lock. A call registered afterwards lands in
    // the new map and is not part of this result.
    taken.swap(entries_);
  }
  std::vector<Collected> out;
  out.reserve(taken.size());
  for (auto& [id, entry] : taken)
    out.push_back({id, std::move(entry.sender), std::move(entry.connector_command_id), entry.task_id});
  return out;
}

Receiver<Json> register_pending_llm_request(PendingLlmRegistry& registry, const std::string& request_id,
                                            const std::string& connector_command_id, std::int64_t task_id) {
  auto [sender, receiver] = make_channel<Json>();
  registry.insert(request_id, PendingLlmRequest{std::move(sender), connector_command_id, task_id});
  // A structured binding is not moved implicitly on return, so the move must be written out.
  return std::move(receiver);
}

bool route_llm_response(PendingLlmRegistry& registry, const Json& message) {
  if (!message.is_object()) return false;
  auto type = json_string_at(message, "type");
  if (!type || !type->starts_with("llm.response.")) return false;
  auto request_id = json_string_at(message, "request_id");
  // The type alone decides that the message is consumed, so the caller must not dispatch it
  // further even though no call can be found.
  if (!request_id) return true;
  // Other types, such as "llm.response.delta", leave the entry in place for the messages still to
  // come.
  bool final_answer = *type == "llm.response.done" || *type == "llm.response.error";
  if (auto sender = registry.sender_for(*request_id)) {
    // A relay that stopped waiting has let go of its end; the message is then dropped.
    (void)sender->send(message);
  }
  // After the send, so the waiting side reads the final answer before it sees its channel closed.
  if (final_answer) remove_pending_llm_request(registry, *request_id);
  return true;
}

Json local_llm_error(const std::string& request_id, std::int64_t task_id, std::string_view code,
                     std::string_view error) {
  Json m = Json::object();
  m["type"] = "llm.response.error";
  m["request_id"] = request_id;
  m["task_id"] = task_id;
  m["code"] = code;
  m["error"] = error;
  return m;
}

Json llm_cancel_message(std::int64_t task_id, const std::string& connector_command_id,
                        const std::vector<std::string>& request_ids) {
  Json m = Json::object();
  m["type"] = "llm.cancel";
  m["task_id"] = task_id;
  m["connector_command_id"] = connector_command_id;
  m["request_ids"] = Json::array();
  for (const auto& id : request_ids) m["request_ids"].push_back(id);
  return m;
}

std::size_t release_all_llm_requests(PendingLlmRegistry& registry, std::string_view code,
                                         std::string_view error) {
  // Taking the entries first means that a response routed from now on finds no call, and each
  // entry is answered here once.
  auto entries = registry.take_all();
  for (auto& entry : entries) (void)entry.sender.send(local_llm_error(entry.request_id, entry.task_id, code, error));
  return entries.size();
}

std::vector<std::string> release_command_llm_requests(PendingLlmRegistry& registry,
                                                      const std::string& connector_command_id) {
  std::vector<std::string> released;
  for (auto& entry : registry.collect_for_command(connector_command_id)) {
    (void)entry.sender.send(local_llm_error(entry.request_id, entry.task_id, "task_cancelled", "task cancelled by user"));
    // If a final answer has removed the entry since it was collected, this changes nothing, but
    // the id is still reported as released.
    remove_pending_llm_request(registry, entry.request_id);
    // Moved last, because the error message and the removal both need the id.
    released.push_back(std::move(entry.request_id));
  }
  return released;
}

std::uint64_t llm_response_timeout_secs(const char* value) {
  constexpr std::uint64_t kDefault = 900, kMax = 3600;
  // "+120" gives 120 and "7200" is cut to 3600, while null or "90s" gives 900. "0" stays 0:
  // recv_llm_response_while then fails unless a message is already queued.
  std::optional<std::uint64_t> n = value ? parse_plus_digits(value) : std::nullopt;
  return std::min(n.value_or(kDefault), kMax);
}

namespace {

std::uint64_t response_timeout_secs() {
  // Kept in a local so that the pointer from c_str() stays valid during the call below.
  const std::optional<std::string> value = env_value("TESSARYN_LLM_PROXY_RESPONSE_TIMEOUT_SECS");
  return llm_response_timeout_secs(value ? value->c_str() : nullptr);
}

Error wait_failure(const Receiver<Json>& receiver, const std::string& request_id, std::uint64_t secs) {
  // Tested first, so a closed channel is reported as such even when the time has run out as well.
  if (receiver.disconnected()) return Error("llm proxy channel disconnected request_id=" + request_id);
  return Error("llm proxy idle timeout request_id=" + request_id + " timeout_secs=" + std::to_string(secs));
}

}  // namespace

Result<Json> recv_llm_response(Receiver<Json>& receiver, const std::string& request_id) {
  std::uint64_t secs = response_timeout_secs();
  if (auto message = receiver.recv_timeout(std::chrono::seconds(secs))) return std::move(*message);
  return fail(wait_failure(receiver, request_id, secs));
}

Result<std::optional<Json>> recv_llm_response_while(Receiver<Json>& receiver, const std::string& request_id,
                                                    const std::function<bool(std::chrono::milliseconds)>& idle) {
  using namespace std::chrono;
  std::uint64_t secs = response_timeout_secs();
  // Fixed once per call: wake-ups that bring no message do not extend it, while the wait for the
  // next message starts with a full limit.
  const auto deadline = steady_clock::now() + seconds(secs);
  for (;;) {
    // The queue is tried before the checks below, so a message already waiting is delivered even
    // when its sender has gone or the time is up.
    if (auto message = receiver.try_recv()) return std::optional<Json>(std::move(*message));
    // The cast drops fractions, so less than one millisecond left counts as timed out.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (receiver.disconnected() || left.count() <= 0) return fail(wait_failure(receiver, request_id, secs));
    // Giving up is a success without a message, which lets the caller tell it from a time-out or a
    // closed channel.
    if (!idle(left)) return std::optional<Json>();
  }
}

}  // namespace tc::llm_proxy
