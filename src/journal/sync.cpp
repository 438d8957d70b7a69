#include "journal/sync.h"

#include <condition_variable>
#include <mutex>

#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "common/trace.h"
#include "journal/command_ack.h"
#include "journal/health.h"
#include "journal/journal.h"
#include "journal/line_scan.h"
#include "journal/open_files.h"
#include "journal/outbox.h"

namespace tc::journal {
namespace {

constexpr auto kEvents = server::InFlight::Journal::events;
constexpr auto kCommandAcks = server::InFlight::Journal::command_acks;

const OutboxRoad kReplayedEventRoad{"", "", "task.event replay paused after websocket send failure: ", kEvents};

// Numbers the journal holds already are never handed out again.
void skip_taken_seqs(JournalState& state) {
  const std::uint64_t next = next_event_seq(state.paths());
  std::uint64_t seq = state.next_seq.load();
  while (seq != 0 && (next == 0 || seq < next) && !state.next_seq.compare_exchange_weak(seq, next)) {
  }
}

}  // namespace

Json build_journal_sync(const JournalState& state) {
  Json events = Json::array();
  for (const auto& record : pending_events(state)) events.push_back(event_summary(record));
  Json acks = Json::array();
  for (const auto& record : pending_command_acks(state)) acks.push_back(command_ack_summary(record));
  Json message = Json::object();
  message["type"] = "journal.sync";
  message["events"] = std::move(events);
  message["command_acks"] = std::move(acks);
  return message;
}

void replay_journal(const server::ConnectorLink& link, JournalState& state, std::chrono::milliseconds period) {
  if (state.send_failed()) return;
  // While the journal cannot be written, what the server acknowledged stays
  // remembered here instead of in acks.log, so it is not sent again.
  if (!journal_health().failing(state.acks_path)) state.in_flight->begin_pass();
  // Those still waiting in the queue, or sent on this connection less than a
  // period ago, are left out: their acknowledgements may well be on the way.
  const auto now = std::chrono::steady_clock::now();
  auto lines = pending_event_lines(
      state, [&](std::string_view id) { return state.in_flight->claim(kEvents, std::string(id), now, period); });
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto record = parse_json(lines[i].text);
    if (!record) {
      state.in_flight->release(kEvents, lines[i].id);
      continue;
    }
    std::optional<std::string> id = std::move(lines[i].id);
    if (!outbox_queue(link, state, kReplayedEventRoad, dump_compact(*record), std::nullopt, now, id)) {
      // The rest were claimed for this pass; the next one tries again.
      for (std::size_t j = i + 1; j < lines.size(); ++j) state.in_flight->release(kEvents, lines[j].id);
      break;
    }
  }
  for (auto& record : pending_command_acks(state)) {
    const std::string ack_id = json_string_at(record, "ack_id").value_or("");
    if (state.is_acknowledged_unwritten(ack_id)) continue;
    // As for events: its acknowledgement may well be on the way.
    if (!state.in_flight->claim(kCommandAcks, ack_id, now, period)) continue;
    Json message = Json::object();
    message["type"] = "task.command.ack";
    if (record.is_object())
      for (auto it = record.begin(); it != record.end(); ++it) message[it.key()] = it.value();
    std::string command_id = json_string_at(record, "connector_command_id").value_or("");
    std::string status = json_string_at(record, "status").value_or("");
    send_command_ack(link, state, std::move(message), command_id, status, ack_id);
  }
}

void run_journal_replay_loop(const server::ConnectorLink& link, const std::atomic<bool>& running, JournalSyncGate& gate,
                             JournalState& state, std::chrono::milliseconds period, std::stop_token stop) {
  try {
    if (verify_journal_indexes(state.paths())) {
      skip_taken_seqs(state);
      // The journal differed from its index: what it holds pending is known
      // only now, and need not wait a period. Before the gate opens the
      // answer to journal.sync replays it.
      if (running.load() && gate.is_answered()) replay_journal(link, state, period);
    }
    std::mutex sleep_lock;
    std::condition_variable_any woken;
    while (running.load()) {
      std::unique_lock lock(sleep_lock);
      woken.wait_for(lock, stop, period, [] { return false; });
      lock.unlock();
      if (!running.load()) return;
      if (!gate.is_answered()) {
        if (std::chrono::steady_clock::now() < gate.deadline) continue;
        if (gate.answer()) write_stderr_line("journal.sync timed out; falling back to local replay");
      }
      replay_journal(link, state, period);
    }
  } catch (const std::exception& e) {
    write_stderr_line(std::string("journal replay stopped: ") + e.what());
  } catch (...) {
    write_stderr_line("journal replay stopped");
  }
}

namespace {

Result<void> task_event_ack(JournalState& state, const Json& message, bool defer_line) {
  if (!message.is_object()) return {};
  auto wb = message.find("writeback_error");
  if (wb != message.end()) {
    auto copy = [&](const char* key) {
      auto it = message.find(key);
      return it == message.end() ? Json(nullptr) : *it;
    };
    Json record = Json::object();
    record["type"] = "writeback_error_ack";
    record["task_id"] = copy("task_id");
    record["event_id"] = copy("event_id");
    record["writeback_error"] = *wb;
    record["received_at"] = now_rfc3339_record();
    TC_TRY(append_json_line(state.writeback_errors_path, record));
    std::int64_t task_id = 0;
    if (auto it = message.find("task_id"); it != message.end()) task_id = json_i64(*it).value_or(0);
    write_connector_trace("-", "task_event_ack_writeback_error",
                          "task_id=" + std::to_string(task_id) +
                              " event_id=" + json_string_at(message, "event_id").value_or("-") +
                              " writeback_error=" + dump_compact(*wb));
  }
  if (auto id = json_string_at(message, "event_id")) {
    // A line break would turn one id into several lines of acks.log.
    // Acknowledged even when its line cannot be written, so that it is not sent again.
    state.in_flight->acknowledged(kEvents, *id);
    if (id->find_first_of("\r\n") == std::string::npos)
      TC_TRY(defer_line ? detail::defer_whole_line(state.acks_path, *id) : append_line(state.acks_path, *id));
  }
  return {};
}

}  // namespace

Result<void> handle_task_event_ack(JournalState& state, const Json& message) {
  return task_event_ack(state, message, false);
}

Result<void> handle_task_event_ack_deferred(JournalState& state, const Json& message) {
  return task_event_ack(state, message, true);
}

std::optional<Result<void>> quick_task_event_ack(JournalState& state, std::string_view frame) {
  auto id = detail::plain_event_ack_id(frame);
  if (!id) return std::nullopt;
  state.in_flight->acknowledged(kEvents, *id);
  return detail::defer_whole_line(state.acks_path, *id);
}

Result<void> flush_task_event_acks(const JournalState& state) {
  return detail::flush_deferred_lines(state.acks_path);
}

Result<void> handle_command_ack_ack(JournalState& state, const Json& message) {
  if (auto id = json_string_at(message, "ack_id")) {
    state.in_flight->acknowledged(kCommandAcks, *id);
    if (id->find_first_of("\r\n") == std::string::npos)
      if (auto written = append_line(state.command_ack_acks_path, *id); !written) {
        state.acknowledged_unwritten(*id);
        return written;
      }
  }
  return {};
}

}  // namespace tc::journal
