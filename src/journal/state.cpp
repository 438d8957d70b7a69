/*
 * Lays out the journal's files under one directory, keeps one connection's state over them, and
 * makes the timed gate for replay.
 */
#include "journal/state.h"

namespace tc::journal {

JournalPaths journal_paths(const std::filesystem::path& dir) {
  // Filled by position: since each member is a path, two swapped entries would still compile and
  // send records to the wrong file.
  return JournalPaths{dir / "events.jsonl",         dir / "acks.log",
                      dir / "writeback-errors.jsonl", dir / "command-acks.jsonl",
                      dir / "command-ack-acks.log",   dir / "commands.jsonl",
                      dir / "runtime-processes.jsonl"};
}

// A next_seq_ of 0 makes take_seq return nullopt from the first call.
JournalState::JournalState(const JournalPaths& p, std::string run_id_, std::uint64_t next_seq_)
    : events_path(p.events),
      acks_path(p.acks),
      writeback_errors_path(p.writeback_errors),
      command_acks_path(p.command_acks),
      command_ack_acks_path(p.command_ack_acks),
      commands_path(p.commands),
      runtime_processes_path(p.runtime_processes),
      run_id(std::move(run_id_)),
      next_seq(next_seq_) {}

JournalPaths JournalState::paths() const {
  return JournalPaths{events_path,           acks_path,     writeback_errors_path, command_acks_path,
                      command_ack_acks_path, commands_path, runtime_processes_path};
}

void JournalState::acknowledged_unwritten(const std::string& ack_id) {
  std::lock_guard lock(unwritten_lock_);
  // Ids are never removed, and a repeated one changes nothing.
  unwritten_command_ack_acks_.insert(ack_id);
}

bool JournalState::is_acknowledged_unwritten(const std::string& ack_id) const {
  // The replay thread looks ids up while the connection loop may be inserting one.
  std::lock_guard lock(unwritten_lock_);
  return unwritten_command_ack_acks_.count(ack_id) != 0;
}

std::shared_ptr<JournalSyncGate> make_journal_sync_gate() {
  // The steady clock keeps a change of system time from moving the deadline.
  return std::make_shared<JournalSyncGate>(std::chrono::steady_clock::now() + kJournalSyncWait);
}

}  // namespace tc::journal
