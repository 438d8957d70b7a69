// One run of a runtime child, the same for every adapter: start and track
// the child, hand it its prompt on standard input when it takes one, read
// standard output line by line while standard error drains on a thread of
// its own, then reap the child and collect standard error within a grace.
//
// The order after every read is fixed: the end of the stream first (it is
// no line, so it leads to the end-of-output steps), then cancellation, then
// a read error. Cancellation comes before the error because a cancel kills
// the child, so a read that fails right after it fails because of it, and
// the outcome is the stop the user asked for. Where the runtimes differ is
// only which further moments test cancellation (CancelTests); a test that
// finds the command cancelled while the child may still run kills and reaps
// it, one after the exit only ends the run. On every way out but a normal
// exit the child is killed and reaped.
//
// A process the child started may keep its output open after the child is
// gone: once the child exited, standard output gets the same short grace as
// standard error and then counts as ended, and either is read at most
// kStderrLimit after the exit however busily it is written (a process that
// left the tree may write for ever). A standard-output line longer than
// kLineLimit becomes one event that tells of the cut. Every process of the child's
// tree carries the run's tag in its environment; what is left of the tree
// when the child was reaped is killed (and reaped, the connector being their
// subreaper). The child dies with the connector (parent-death signal). On
// Windows the child's job holds its tree: closing it when the run ends, or
// when the connector does, ends what is left.
//
// Adapters keep only what differs: the command line and environment, what
// a line becomes, and how the outcome is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/process.h"
#include "runtime/adapters/adapters.h"
#include "runtime/adapters/line_reader.h"
#include "runtime/adapters/payloads.h"
#include "runtime/adapters/run_contract.h"
#include "runtime/adapters/run_sink.h"
#include "runtime/adapters/runtime_child.h"

namespace tc::adapters {

// The cancellation tests beyond the one after every read and the one before
// every emitted event (emit_output_payload).
struct CancelTests {
  bool before_trim = true;       // once more after a read that gave a line
  bool at_end_of_output = false; // before the child is waited for
  bool after_exit = true;        // once the child was reaped
};

struct ChildRun {
  // Program, arguments, folder, environment and the standard input mode;
  // both outputs are always piped.
  platform::SpawnOptions spawn;
  // Written by its own thread to a piped standard input, which is then closed.
  std::optional<std::string> stdin_text;
  // Registered for cancellation only once the prompt is written.
  bool track_after_stdin = false;
  CancelTests cancel_tests;
  // Names the child in "missing NAME stdout" and "failed to read NAME stdout".
  std::string name;
  // The runtime as the source of its payloads ("codex-cli"), for the event
  // of a line that was cut.
  std::string source;
  // The error of a failed start, over the start error.
  std::function<Error(Error)> spawn_failed;
  // Once the child is started and its prompt handed over.
  std::function<void(std::uint32_t pid)> spawned;
  // Each line that is not blank; Cancelled ends the run as cancelled.
  std::function<Result<EmitOutcome>(const std::string& line)> line;
  // After the child exited and was reaped.
  std::function<void(const platform::ExitStatus&)> exited;
  // After a cancelled child was killed and reaped, before the run fails.
  std::function<void()> cancelled;
};

struct ChildEnd {
  platform::ExitStatus status;
  StreamEnd err;  // standard error, as kept within the grace

  // Standard error as strict UTF-8 text (see KeptOutput); empty when unusable.
  std::string stderr_text() const { return err.text(); }
  // Standard error with what is not UTF-8 replaced.
  std::string stderr_lossy_text() const { return err.kept.lossy_text(); }
};

// Fails with "task cancelled by user" when the command was cancelled.
[[nodiscard]] Result<ChildEnd> run_child(RunSink& sink, const ChildRun& run);

// What the CodeX CLI and Claude Code runs share around run_child: the
// settings in force, the session to resume, the child's folder, their trace
// lines and the two events that close the run. Nothing here can fail, so
// building it first leaves the order of each adapter's own checks alone.
struct CliRun {
  explicit CliRun(const RuntimeRunRequest& request);

  const RuntimeRunRequest& request;
  const std::string& command_id;
  std::chrono::steady_clock::time_point started;
  std::string task;  // the task id as text
  config::RuntimeConfig runtime;
  std::string permission;
  // An id that could read as an option or split into words is no session.
  std::optional<std::string> session;
  std::string cwd;
  std::string prompt_chars;
  std::string resume;  // "true" or "false"

  std::string elapsed() const;
  // `phase` before the spawn: task, folder, prompt size, argument count, resume, command.
  void trace_spawn_prepare(std::string_view phase, std::size_t arg_count, const std::string& command) const;
  // `phase` for line number `n` of standard output.
  void trace_stdout_line(std::string_view phase, std::size_t n, const std::string& line) const;
  // The standard-error event when `trimmed` holds any, then the closing
  // event; both stamped, both failed unless the closing succeeded.
  [[nodiscard]] Result<void> close(const std::string& display_name, const std::string& trimmed,
                                   const ClosingPayload& closing) const;
};

}  // namespace tc::adapters
