// What the runtime adapters share: the child's working folder, its
// registration for cancellation, reading its standard output line by line,
// draining its standard error on a thread of its own, and emitting payloads
// stamped with the command id. The run itself is in run_skeleton.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "platform/process.h"
#include "runtime/adapters/run_inputs.h"
#include "runtime/adapters/run_sink.h"
#include "common/utf8.h"

namespace tc::adapters {

inline constexpr std::string_view kTaskCancelledByUser = "task cancelled by user";

// Event types and statuses of runtime task events.
inline constexpr const char* kEventTypeRun = "run";
inline constexpr const char* kEventTypeProgress = "progress";
inline constexpr const char* kStatusRunning = "running";  // output payloads, standard-error events
inline constexpr const char* kStatusActive = "active";    // closing event of a successful run
inline constexpr const char* kStatusFailed = "failed";    // closing event of a failed run

// How long standard error, and standard output, may still be read after the
// child has exited (a grandchild may hold the pipe open).
inline constexpr std::chrono::milliseconds kStderrGrace{2000};

// The variable that marks every process of one run's tree (its value is the
// run's own tag), so what is left of the tree can be found after the child
// is gone, even what left its process group.
inline constexpr const char* kRunTagEnv = "TESSARYN_RUN_TAG";

// The folder given to a child: "\\?\UNC\" becomes "\\", "\\?\" is dropped.
std::string strip_verbatim_prefix(std::string_view folder);

// A session id that can go on a runtime's command line: not blank, no leading
// "-", no white space or control characters anywhere.
bool usable_session_id(std::string_view id);

// The permission the run uses: the task's override when it is a valid mode,
// else the permission in force.
std::string run_permission(const config::RuntimeConfig& runtime, const std::optional<std::string>& override_text);
// The request's resume session id when it is usable, else none.
std::optional<std::string> resume_session_id(const std::optional<RuntimeSession>& session);

// "exit code: N"; a code with the top bit (of 32) set in lower-case hex with "0x".
std::string exit_code_text(std::int32_t code);
// exit_code_text for an exit, "signal: N (NAME)" for a death by signal.
std::string runtime_exit_text(const platform::ExitStatus& status);
// False only for an exit with code 0: a death by signal counts as failed.
bool runtime_exit_failed(const platform::ExitStatus& status);

// The errors of a failed start, over the start error.
Error context_spawn_deepseek_tui(Error start_error, std::string_view cwd);
Error context_spawn_codex(Error start_error, std::string_view command_display, std::string_view cwd);
Error context_spawn_claude_code(Error start_error, std::string_view command_display, std::string_view cwd);

// Sets "connector_command_id" on an object payload (a new key goes last, an
// existing one keeps its place); other values pass unchanged.
Json stamp_command_id(Json payload, const std::string& command_id);

// Kills the child's process tree and the child's own group; errors ignored.
void kill_runtime_child(platform::ChildProcess& child);

// The child of one run. Killed and reaped on every way out unless it was
// waited for; its registration for cancellation is released last.
// The sink must outlive the child.
class RuntimeChild {
 public:
  explicit RuntimeChild(platform::ChildProcess child) : child_(std::move(child)) {}
  RuntimeChild(const RuntimeChild&) = delete;
  RuntimeChild& operator=(const RuntimeChild&) = delete;
  ~RuntimeChild();

  platform::ChildProcess& process() { return child_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  // Records the pid for cancellation (kills at once when already cancelled).
  void track(RunSink& sink);
  // Waits for the child's end with no time limit.
  [[nodiscard]] Result<platform::ExitStatus> wait();
  // Cancellation: kill the tree and the child, then reap it (errors ignored).
  void kill_and_reap();
  // Marks the run's tree with `tag` (see kRunTagEnv) and kills what is
  // left of it once the child was reaped, whichever way the run ends.
  void set_tag(std::string tag) { tag_ = std::move(tag); }
  bool reaped() const { return reaped_; }

 private:
  platform::ChildProcess child_;
  RunSink* tracked_ = nullptr;
  std::string tag_;
  bool reaped_ = false;
};

// Reads a pipe one line at a time through an 8192-byte buffer. A line ends at
// "\n", which goes with one "\r" before it; a last line without "\n" counts.
// A line that is not UTF-8 is a read error. Owns and closes the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { close(); }

  // The next line, or none at the end of the stream. With `give_up`, a read
  // that has waited for `slice` asks it whether to stop waiting; when it
  // says so, the stream counts as ended there (see cut_short).
  [[nodiscard]] Result<std::optional<std::string>> next_line(const std::function<bool()>& give_up = {},
                                               std::chrono::milliseconds slice = std::chrono::milliseconds(100));
  // Whether next_line answers without reading the pipe: a whole line, or
  // the end, is buffered already.
  bool ready() const {
    return eof_ || buffer_.find('\n', std::max(start_, scanned_)) != std::string::npos;
  }
  // The stream was ended by give_up, not by its writer.
  bool cut_short() const { return cut_short_; }
  void close();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  bool eof_ = false;
  bool cut_short_ = false;
};

// One thread that drains one pipe (standard error) while the adapter reads
// standard output, so a child that writes much there never stalls.
class OutputReader {
 public:
  struct Shared;
  // Takes the descriptor; fails when the thread cannot be started (the
  // descriptor is then closed).
  [[nodiscard]] static Result<OutputReader> start(int fd);
  OutputReader(OutputReader&&) noexcept = default;
  OutputReader& operator=(OutputReader&&) noexcept = default;
  // Leaves a still-running thread behind; it ends when the pipe closes.
  ~OutputReader() = default;

  // Waits up to `grace` for the end of the pipe; the bytes read by then.
  std::string join_bytes(std::chrono::milliseconds grace = kStderrGrace);
  // The pipe ended (as of now).
  bool finished() const;
  // The thread ended abnormally; what it read does not count.
  bool failed() const;

 private:
  explicit OutputReader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The bytes as text when they are all UTF-8 (a sequence cut off at the end of
// an unfinished read is dropped first), else the empty text; none when the
// reading failed.
std::optional<std::string> output_text(std::string bytes, bool finished, bool failed);
// output_text of what the reader read within the grace.
std::optional<std::string> join_output_reader(OutputReader& reader, std::chrono::milliseconds grace = kStderrGrace);

// Writes the text to the child's standard input from a thread of its own and
// closes it, so a child that writes a lot before reading never deadlocks the
// run. Takes the descriptor.
[[nodiscard]] Result<void> write_stdin_async(int fd, std::string text);

enum class EmitOutcome { Emitted, Cancelled };

// One output payload: stamped, optionally followed by its progress record,
// cancellation tested right before the emission ("run", "running"), then the
// record ("progress", no status). Fails only when the journal append fails.
[[nodiscard]] Result<EmitOutcome> emit_output_payload(RunSink& sink, const std::string& command_id, Json payload,
                                        bool with_progress_record);

}  // namespace tc::adapters
