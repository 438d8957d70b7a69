// The journal's share of one connection: where its files are, the next event
// sequence number and whether a send has failed; and the gate that holds
// replay back until the server has answered journal.sync.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "server/in_flight.h"

namespace tc::journal {

// The six journal files in "reliability", in their fixed order, and the
// records of the runtimes running, which a later start ends.
struct JournalPaths {
  std::filesystem::path events;             // "events.jsonl"
  std::filesystem::path acks;               // "acks.log"
  std::filesystem::path writeback_errors;   // "writeback-errors.jsonl"
  std::filesystem::path command_acks;       // "command-acks.jsonl"
  std::filesystem::path command_ack_acks;   // "command-ack-acks.log"
  std::filesystem::path commands;           // "commands.jsonl"
  std::filesystem::path runtime_processes;  // "runtime-processes.jsonl"
};
JournalPaths journal_paths(const std::filesystem::path& reliability_dir);

// One per connection attempt; the task layer's ConnectorState extends it.
struct JournalState {
  JournalState(const JournalPaths& paths, std::string run_id, std::uint64_t next_seq);
  JournalState(const JournalState&) = delete;
  JournalState& operator=(const JournalState&) = delete;

  const std::filesystem::path events_path;
  const std::filesystem::path acks_path;
  const std::filesystem::path writeback_errors_path;
  const std::filesystem::path command_acks_path;
  const std::filesystem::path command_ack_acks_path;
  const std::filesystem::path commands_path;
  const std::filesystem::path runtime_processes_path;
  const std::string run_id;
  std::atomic<std::uint64_t> next_seq;
  std::atomic<bool> ws_send_failed{false};
  // Task events and command acknowledgements queued or sent on this
  // connection and not acknowledged.
  const std::shared_ptr<server::InFlight> in_flight = std::make_shared<server::InFlight>();

  JournalPaths paths() const;
  // A command acknowledgement the server acknowledged whose line could not
  // be written: replay leaves it alone for the rest of this connection.
  void acknowledged_unwritten(const std::string& ack_id);
  bool is_acknowledged_unwritten(const std::string& ack_id) const;
  // Sets the send-failure flag; true only for the call that changed it.
  bool mark_send_failed() { return !ws_send_failed.exchange(true); }
  bool send_failed() const { return ws_send_failed.load(); }
  // The next sequence number, or nullopt once the largest one is taken: a
  // number is never used twice, so it never wraps round to 0 (which stands
  // for "none left" in `next_seq`).
  std::optional<std::uint64_t> take_seq() {
    std::uint64_t seq = next_seq.load();
    do {
      if (seq == 0) return std::nullopt;
    } while (!next_seq.compare_exchange_weak(seq, seq + 1));
    return seq;
  }

 private:
  mutable std::mutex unwritten_lock_;
  std::unordered_set<std::string> unwritten_command_ack_acks_;
};

// Holds replay back until the server answered journal.sync or the deadline passed.
struct JournalSyncGate {
  explicit JournalSyncGate(std::chrono::steady_clock::time_point deadline) : deadline(deadline) {}
  const std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> answered{false};
  // Opens the gate; true only for the call that opened it.
  bool answer() { return !answered.exchange(true); }
  bool is_answered() const { return answered.load(); }
};

// How long replay waits for the answer to journal.sync before it goes ahead.
inline constexpr std::chrono::seconds kJournalSyncWait{5};

// kJournalSyncWait from now, the gate of a journal.sync queued now.
std::shared_ptr<JournalSyncGate> make_journal_sync_gate();

}  // namespace tc::journal
