#include "server/link.h"

namespace tc {

namespace {

std::size_t queued_bytes(const OutgoingMessage& m) {
  std::size_t n = sizeof m + m.json_text.size() + m.in_flight.id.size();
  if (m.trace) n += m.trace->command_id.size() + m.trace->detail.size();
  return n;
}

}  // namespace

LinkEnds make_connector_link() {
  auto [sender, receiver] = make_channel<OutgoingMessage>(kWriterQueueBytes, queued_bytes);
  return LinkEnds{ConnectorLink{std::move(sender), std::make_shared<PendingLlmRegistry>()}, std::move(receiver)};
}

JournalPaths journal_paths(const std::filesystem::path& dir) {
  return JournalPaths{dir / "events.jsonl",     dir / "acks.log",
                      dir / "writeback-errors.jsonl", dir / "command-acks.jsonl",
                      dir / "command-ack-acks.log",   dir / "commands.jsonl"};
}

ConnectorState::ConnectorState(const JournalPaths& p, std::string run_id_, std::uint64_t next_seq_)
    : events_path(p.events),
      acks_path(p.acks),
      writeback_errors_path(p.writeback_errors),
      command_acks_path(p.command_acks),
      command_ack_acks_path(p.command_ack_acks),
      commands_path(p.commands),
      run_id(std::move(run_id_)),
      next_seq(next_seq_) {}

JournalPaths ConnectorState::paths() const {
  return JournalPaths{events_path, acks_path, writeback_errors_path, command_acks_path, command_ack_acks_path,
                      commands_path};
}

std::shared_ptr<ConnectorState> make_connector_state(const JournalPaths& paths, std::string run_id,
                                                     std::uint64_t next_seq) {
  return std::make_shared<ConnectorState>(paths, std::move(run_id), next_seq);
}

std::shared_ptr<JournalSyncGate> make_journal_sync_gate() {
  return std::make_shared<JournalSyncGate>(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

Result<void> ws_send_json(const ConnectorLink& link, Json message, std::optional<SendTrace> trace,
                          InFlightTag in_flight) {
  return ws_send_text(link, dump_compact(message), std::move(trace), std::move(in_flight));
}

Result<void> ws_send_text(const ConnectorLink& link, std::string json_text, std::optional<SendTrace> trace,
                          InFlightTag in_flight) {
  OutgoingMessage item;
  item.trace = std::move(trace);
  item.json_text = std::move(json_text);
  item.in_flight = std::move(in_flight);
  // Taken after serialising, so that queue_ms does not count it.
  item.queued_at = std::chrono::steady_clock::now();
  auto sent = link.writer.send(std::move(item));
  if (!sent) return fail(std::move(sent).error().context("connector websocket writer stopped"));
  return {};
}

}  // namespace tc
