// The records one connection shares between its threads, and the writer
// queue through which every thread sends to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/channel.h"
#include "common/error.h"
#include "common/json.h"
#include "llm_proxy/pending_llm.h"
#include "server/in_flight.h"
#include "task/command_registry.h"

namespace tc {

// The trace line written once a queued message has been sent.
struct SendTrace {
  std::string command_id;  // "-" when there is none
  std::string detail;      // space-separated key=value pairs
  std::string phase = "ws_writer_sent";
};

// A task event tracked on its way out (see InFlight).
struct InFlightTag {
  std::shared_ptr<InFlight> registry;
  std::string id;
};

struct OutgoingMessage {
  std::optional<SendTrace> trace;
  std::string json_text;  // compact JSON, one text frame
  std::chrono::steady_clock::time_point queued_at;
  InFlightTag in_flight;

  // Called by whoever wrote the frame.
  void went_out(std::chrono::steady_clock::time_point at) const {
    if (in_flight.registry) in_flight.registry->sent(in_flight.id, at);
  }
};

// The writer queue holds at most about this many bytes: a producer on another
// thread than the connection loop waits for room (a runtime then waits on its
// pipe). Nothing is ever dropped for it.
inline constexpr std::size_t kWriterQueueBytes = std::size_t{4} << 20;

using WriterSender = Sender<OutgoingMessage>;
using WriterReceiver = Receiver<OutgoingMessage>;

// Cheap to copy; every copy shares the queue and the registry.
struct ConnectorLink {
  WriterSender writer;
  std::shared_ptr<PendingLlmRegistry> pending_llm;
};

// A new link (new queue, new empty registry) and the queue's receiving end,
// which goes to the connection loop alone.
struct LinkEnds {
  ConnectorLink link;
  WriterReceiver receiver;
};
LinkEnds make_connector_link();

// The six journal files in "reliability", in their fixed order.
struct JournalPaths {
  std::filesystem::path events;            // "events.jsonl"
  std::filesystem::path acks;              // "acks.log"
  std::filesystem::path writeback_errors;  // "writeback-errors.jsonl"
  std::filesystem::path command_acks;      // "command-acks.jsonl"
  std::filesystem::path command_ack_acks;  // "command-ack-acks.log"
  std::filesystem::path commands;          // "commands.jsonl"
};
JournalPaths journal_paths(const std::filesystem::path& reliability_dir);

// One per connection attempt, shared (std::shared_ptr) by the connection loop,
// the replay thread and every task thread started on that connection.
struct ConnectorState {
  ConnectorState(const JournalPaths& paths, std::string run_id, std::uint64_t next_seq);
  ConnectorState(const ConnectorState&) = delete;
  ConnectorState& operator=(const ConnectorState&) = delete;

  const std::filesystem::path events_path;
  const std::filesystem::path acks_path;
  const std::filesystem::path writeback_errors_path;
  const std::filesystem::path command_acks_path;
  const std::filesystem::path command_ack_acks_path;
  const std::filesystem::path commands_path;
  const std::string run_id;
  std::atomic<std::uint64_t> next_seq;
  CommandRegistry command_registry;
  std::atomic<bool> ws_send_failed{false};
  // Task events queued or sent on this connection and not acknowledged.
  const std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();

  JournalPaths paths() const;
  // Sets the send-failure flag; true only for the call that changed it.
  bool mark_send_failed() { return !ws_send_failed.exchange(true); }
  bool send_failed() const { return ws_send_failed.load(); }
  // The value before one atomic fetch-and-add.
  std::uint64_t take_seq() { return next_seq.fetch_add(1); }
};

std::shared_ptr<ConnectorState> make_connector_state(const JournalPaths& paths, std::string run_id,
                                                     std::uint64_t next_seq);

// Holds replay back until the server answered journal.sync or the deadline passed.
struct JournalSyncGate {
  explicit JournalSyncGate(std::chrono::steady_clock::time_point deadline) : deadline(deadline) {}
  const std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> answered{false};
  // Opens the gate; true only for the call that opened it.
  bool answer() { return !answered.exchange(true); }
  bool is_answered() const { return answered.load(); }
};

// Five seconds from now, the gate of a journal.sync queued now.
std::shared_ptr<JournalSyncGate> make_journal_sync_gate();

// Queues one message (compact JSON); waits only while the queue is full (see
// kWriterQueueBytes). Fails only once the connection loop has let go of the
// receiving end: "connector websocket writer stopped" (cause "sending on a
// closed channel").
Result<void> ws_send_json(const ConnectorLink& link, Json message, std::optional<SendTrace> trace = std::nullopt,
                          InFlightTag in_flight = {});
// The same for a message already serialised as compact JSON.
Result<void> ws_send_text(const ConnectorLink& link, std::string json_text, std::optional<SendTrace> trace = std::nullopt,
                          InFlightTag in_flight = {});

}  // namespace tc
