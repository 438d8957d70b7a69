/*
 * Tracks journaled records between queueing and acknowledgement, so that replay does not send a
 * copy too early. A record enters through claim(), gets its send time from sent(), and leaves
 * through release() or acknowledged(). Acknowledged ids live on as hashes for a while, and
 * begin_pass() ages them out. One mutex guards both books.
 */
#include "server/in_flight.h"

namespace tc::server {

bool InFlight::claim(Journal journal, const std::string& id, Clock::time_point now, Clock::duration hold) {
  std::lock_guard lock(mutex_);
  Book& b = book(journal);
  const std::size_t h = Hash{}(id);
  if (b.acknowledged[0].contains(h) || b.acknowledged[1].contains(h)) return false;
  // A fresh entry starts out as waiting, so only an existing one needs the flag set again below.
  auto [it, fresh] = b.entries.try_emplace(id);
  if (!fresh) {
    if (it->second.waiting || now - it->second.sent_at < hold) return false;
    it->second.waiting = true;
  }
  return true;
}

void InFlight::sent(Journal journal, const std::string& id, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  Book& b = book(journal);
  // An acknowledgement of an earlier copy may have released it meanwhile.
  auto it = b.entries.find(id);
  if (it == b.entries.end()) return;
  it->second.waiting = false;
  it->second.sent_at = at;
}

void InFlight::release(Journal journal, std::string_view id) {
  std::lock_guard lock(mutex_);
  Book& b = book(journal);
  auto it = b.entries.find(id);
  if (it != b.entries.end()) b.entries.erase(it);
}

void InFlight::acknowledged(Journal journal, std::string_view id) {
  std::lock_guard lock(mutex_);
  Book& b = book(journal);
  auto it = b.entries.find(id);
  if (it != b.entries.end()) b.entries.erase(it);
  b.acknowledged[0].insert(Hash{}(id));
}

void InFlight::begin_pass() {
  std::lock_guard lock(mutex_);
  for (Book& b : books_) {
    // An id acknowledged during pass 1 still blocks claims throughout pass 2 and is forgotten when
    // pass 3 begins.
    b.acknowledged[1].swap(b.acknowledged[0]);
    b.acknowledged[0].clear();
  }
}

std::size_t InFlight::size() const {
  std::lock_guard lock(mutex_);
  return books_[0].entries.size() + books_[1].entries.size();
}

}  // namespace tc::server
