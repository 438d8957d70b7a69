#include "server/in_flight.h"

namespace tc::server {

bool InFlight::claim(const std::string& id, Clock::time_point now, Clock::duration hold) {
  std::lock_guard lock(mutex_);
  const std::size_t h = Hash{}(id);
  if (acknowledged_[0].contains(h) || acknowledged_[1].contains(h)) return false;
  auto [it, fresh] = entries_.try_emplace(id);
  if (!fresh) {
    if (it->second.waiting || now - it->second.sent_at < hold) return false;
    it->second.waiting = true;
  }
  return true;
}

void InFlight::sent(const std::string& id, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  // An acknowledgement of an earlier copy may have released it meanwhile.
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.waiting = false;
  it->second.sent_at = at;
}

void InFlight::release(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) entries_.erase(it);
}

void InFlight::acknowledged(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) entries_.erase(it);
  acknowledged_[0].insert(Hash{}(id));
}

void InFlight::begin_pass() {
  std::lock_guard lock(mutex_);
  acknowledged_[1].swap(acknowledged_[0]);
  acknowledged_[0].clear();
}

std::size_t InFlight::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tc::server
