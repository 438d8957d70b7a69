// Child processes: started with an argument vector (never a shell), each in
// a group of its own that can be ended whole, with only its three standard
// streams handed down.
//
// On Linux the group is a process group, and the connector's pipe ends are
// closed on exec. On Windows the group is a Job Object the child is put in
// before it runs its first instruction (started suspended), so everything it
// starts is in the job too; only the three standard handles are inherited,
// the environment block is merged without regard to letter case, and the
// child gets a process group of its own so a console Ctrl-C reaches it only
// when the connector passes it on. System programs (cmd.exe, taskkill,
// tasklist, reg, where.exe, powershell.exe) are started from the system
// folder, never from the current folder; another bare name is looked up in
// the absolute PATH folders, on both systems (an empty or relative entry
// would name the current folder), and a Windows child is told to do the
// same (NoDefaultCurrentDirectoryInExePath). A start whose arguments or
// variables cannot reach the child whole fails (check_child_text).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/process_pipe.h"

namespace tc::platform {

// The longest single argument a new program can be given, in bytes, its
// closing NUL included. Linux: the kernel's MAX_ARG_STRLEN with 4 KiB pages;
// a longer one makes the start fail with "Argument list too long". Windows:
// the limit of the whole command line (kMaxCommandLineUnits), which no word
// on it can pass; UTF-8 never takes fewer bytes than UTF-16 takes units.
std::size_t max_argument_bytes();
inline bool fits_one_argument(std::string_view arg) { return arg.size() < max_argument_bytes(); }
// Whether a start of `argv` stays within the system's limits: every argument
// fits on Linux; on Windows the command line does (8,191 characters when
// cmd.exe reads it, see windows_command).
bool command_line_fits(const std::vector<std::string>& argv);

enum class StdioMode { Null, Pipe, Inherit };

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up on PATH.
  // On Windows the command line quotes each word as CommandLineToArgvW reads
  // it back, except for cmd.exe with "/s" and "/c": the words after "/c" are
  // a command for cmd.exe (a batch file, then arguments the caller escaped
  // for it, see cmd_batch_argument) and go on the line as they are, the batch
  // file quoted, the whole once more. A ".cmd" or ".bat" program runs through
  // cmd.exe with its arguments escaped.
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  // Variables set on top of the connector's own environment (on Windows a
  // name replaces an inherited one that differs only in letter case).
  std::map<std::string, std::string> env_set;
  // Variables removed from the inherited environment (applied before env_set).
  std::vector<std::string> env_remove;
  // false: the child gets env_set alone, nothing of the connector's environment.
  bool inherit_env = true;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // The child's tree never outlives the connector. Linux: the child gets
  // SIGKILL when the thread that started it ends (keep that thread alive for
  // as long as the child runs); what it started is found by the run tag (see
  // kill_processes_with_env) and the subreaper. Windows: the job is closed
  // with kill-on-close when the ChildProcess goes or the connector ends in any
  // way, which ends whatever is left of the tree.
  bool die_with_parent = false;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // exited normally (on Windows the exit code's 32 bits)
  std::optional<int> signal;  // killed by a signal (never on Windows)
  bool success() const { return code && *code == 0; }
  // exit_code_text for an exit, "signal: N (NAME)" for a death by signal.
  std::string text() const;
};

// "exit code: N"; a code with bit 31 set in lower-case hex with "0x"
// (3221225477 is "exit code: 0xc0000005").
std::string exit_code_text(std::uint32_t code);

// A started child. Owns its pipe ends; the destructor closes them but neither
// kills nor waits (callers decide, see kill_group / wait), except that on
// Windows a child started with die_with_parent goes with its job.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // -1 when there is no child.
  std::int64_t pid() const { return pid_; }
  // Pipe ends in the parent, closed when not piped or already taken.
  PipeEnd& stdin_pipe() { return stdin_; }
  PipeEnd& stdout_pipe() { return stdout_; }
  PipeEnd& stderr_pipe() { return stderr_; }
  // Hands a pipe end to the caller.
  PipeEnd take_stdin() { return std::move(stdin_); }
  PipeEnd take_stdout() { return std::move(stdout_); }
  PipeEnd take_stderr() { return std::move(stderr_); }

  // Blocks until the child ends and reaps it. Once reaped, returns the same status again.
  [[nodiscard]] Result<ExitStatus> wait();
  // Reaps the child if it has ended; nullopt while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // The child has ended (it is not reaped: wait() still gives its status).
  bool has_exited() const;
  // Ends the child's group: SIGKILL to its process group (the child leads
  // it) on Linux; on Windows the job is terminated, the whole tree with it.
  void kill_group();

 private:
  friend Result<ChildProcess> spawn_process(const SpawnOptions& options);

  std::int64_t pid_ = -1;
  PipeEnd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
  // Windows: the process and job HANDLEs (0 when none); unused on Linux.
  std::intptr_t process_handle_ = 0, job_handle_ = 0;
};

[[nodiscard]] Result<ChildProcess> spawn_process(const SpawnOptions& options);

// The calling thread asks for short turns on a processor, so that when it
// wakes (a runtime's line, a frame to send) it takes a busy processor at once
// instead of waiting out the running thread's turn; the threads and processes
// it starts get the usual turns.
void favour_thread_latency();

// Reaps the ended children that no ChildProcess owns: orphans of a child's
// tree that were re-parented here (see become_child_subreaper). Returns
// whether any child, owned or not, is left. Windows has no zombies to reap:
// false there.
bool reap_adopted_children();
// The pause before the next reap_adopted_children(): `poll` while a child is
// left (`children_left` from the last reap, or one a ChildProcess owns);
// otherwise until a child is started, since only a child's tree can leave
// orphans. Either ends early once `stop` is requested. On Windows it
// waits for `stop` alone.
void wait_to_reap(bool children_left, std::chrono::milliseconds poll, const std::stop_token& stop);

struct CapturedRun {
  ExitStatus status;
  std::string stdout_text;  // raw bytes, at most max_output_bytes
  std::string stderr_text;  // raw bytes, at most max_output_bytes
  bool timed_out = false;   // killed after the limit
  // The stream wrote more than max_output_bytes; its text holds the first ones.
  bool stdout_cut = false;
  bool stderr_cut = false;
};

struct CaptureOptions {
  std::chrono::milliseconds timeout{30000};
  // Bytes kept of each stream. What comes after is read and dropped, so the
  // child never stalls on a full pipe and the run holds no more than this.
  std::size_t max_output_bytes = 16 * 1024 * 1024;
  std::optional<std::string> stdin_text;  // written by its own thread; nullopt: empty stdin
  // Asked about every 100 ms with what was read so far; true ends the run
  // as the limit would (killed, timed_out set).
  std::function<bool(const CapturedRun& so_far)> stop_when;
};

// Runs a short-lived program to its end with both outputs drained together.
// A child that outlives the limit is killed with its group (kill_group) and
// the result has timed_out set. A stream longer than max_output_bytes is cut
// there (stdout_cut, stderr_cut) and the run goes on to its end. Fails only when the program cannot be started.
[[nodiscard]] Result<CapturedRun> run_captured(SpawnOptions options, const CaptureOptions& capture = {});

}  // namespace tc::platform
