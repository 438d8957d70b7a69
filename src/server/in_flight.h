// The journaled records of one connection that are on their way (task
// events and command acknowledgements): waiting in the writer queue, or
// written to the socket at a known time and not yet acknowledged. Replay asks
// here first, so that it re-sends a record only once it has had a whole
// replay period to be acknowledged, and never while a copy still waits in the
// queue. A record is known by its journal and its id: the two journals' ids
// are not one space, and an event never stands in for an acknowledgement
// that happens to carry the same id.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tc::server {

class InFlight {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Journal { events, command_acks };

  // Marks `id` as waiting in the queue and returns true, unless a copy is
  // waiting already, went out less than `hold` before `now`, or was
  // acknowledged since the previous pass began.
  bool claim(Journal journal, const std::string& id, Clock::time_point now, Clock::duration hold);
  // The connection loop wrote its frame at `at`.
  void sent(Journal journal, const std::string& id, Clock::time_point at);
  // Never queued after all.
  void release(Journal journal, std::string_view id);
  // The server acknowledged it.
  void acknowledged(Journal journal, std::string_view id);
  // A replay pass begins: it reads the journal after this, so acknowledgements
  // older than the previous pass are in the files it reads and need no memory here.
  void begin_pass();
  std::size_t size() const;

 private:
  struct Entry {
    bool waiting = true;
    Clock::time_point sent_at{};
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // What one journal has on its way.
  struct Book {
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
    // Hashes of the ids acknowledged during this pass and the previous one: a
    // pass may have read a record as pending just before its acknowledgement.
    std::unordered_set<std::size_t> acknowledged[2];
  };
  Book& book(Journal journal) { return books_[journal == Journal::events ? 0 : 1]; }
  mutable std::mutex mutex_;
  Book books_[2];
};

}  // namespace tc::server
