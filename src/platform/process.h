// Child processes: started with an argument vector (never a shell), each in
// its own process group, with pipes closed on exec in the parent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tc::platform {

// The longest single argument a new program can be given, its closing NUL
// included (the kernel's MAX_ARG_STRLEN with 4 KiB pages); a longer one makes
// the start fail with "Argument list too long".
inline constexpr std::size_t kMaxArgumentBytes = 32 * 4096;
inline bool fits_one_argument(std::string_view arg) { return arg.size() < kMaxArgumentBytes; }

enum class StdioMode { Null, Pipe, Inherit };

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up on PATH.
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  // Variables set on top of the connector's own environment.
  std::map<std::string, std::string> env_set;
  // Variables removed from the inherited environment (applied before env_set).
  std::vector<std::string> env_remove;
  // false: the child gets env_set alone, nothing of the connector's environment.
  bool inherit_env = true;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // The child gets SIGKILL when the thread that started it ends, so it never
  // outlives a connector that was killed. Keep the starting thread alive
  // for as long as the child runs.
  bool die_with_parent = false;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // exited normally
  std::optional<int> signal;  // killed by a signal
  bool success() const { return code && *code == 0; }
  // "exit code: N" or "signal: N (NAME)".
  std::string text() const;
};

// A started child. Owns its pipe ends; the destructor closes them but neither
// kills nor waits (callers decide, see kill_process_group / wait).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Pipe ends in the parent, -1 when not piped or already taken/closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Hands a pipe end to the caller, who then closes it.
  int take_stdin_fd();
  int take_stdout_fd();
  int take_stderr_fd();

  // Blocks until the child ends and reaps it. Once reaped, returns the same status again.
  [[nodiscard]] Result<ExitStatus> wait();
  // Reaps the child if it has ended; nullopt while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // The child has ended (it is not reaped: wait() still gives its status).
  bool has_exited() const;
  // SIGKILL to the child's process group (the child leads it).
  void kill_group();

 private:
  friend Result<ChildProcess> spawn_process(const SpawnOptions& options);

  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

[[nodiscard]] Result<ChildProcess> spawn_process(const SpawnOptions& options);

// The calling thread asks for short turns on a processor, so that when it
// wakes (a runtime's line, a frame to send) it takes a busy processor at once
// instead of waiting out the running thread's turn; the threads and processes
// it starts get the usual turns.
void favour_thread_latency();

// Reaps the ended children that no ChildProcess owns: orphans of a child's
// tree that were re-parented here (see become_child_subreaper). Returns
// whether any child, owned or not, is left.
bool reap_adopted_children();
// The pause before the next reap_adopted_children(): `poll` while a child is
// left (`children_left` from the last reap, or one a ChildProcess owns);
// otherwise until a child is started, since only a child's tree can leave
// orphans. Either ends early once `stop` is requested.
void wait_to_reap(bool children_left, std::chrono::milliseconds poll, const std::stop_token& stop);

struct CapturedRun {
  ExitStatus status;
  std::string stdout_text;  // raw bytes
  std::string stderr_text;  // raw bytes
  bool timed_out = false;   // killed after the limit
};

struct CaptureOptions {
  std::chrono::milliseconds timeout{30000};
  std::optional<std::string> stdin_text;  // written by its own thread; nullopt: empty stdin
  // Asked about every 100 ms with what was read so far; true ends the run
  // as the limit would (killed, timed_out set).
  std::function<bool(const CapturedRun& so_far)> stop_when;
};

// Runs a short-lived program to its end with both outputs drained together.
// A child that outlives the limit is killed with its process group and the
// result has timed_out set. Fails only when the program cannot be started.
[[nodiscard]] Result<CapturedRun> run_captured(SpawnOptions options, const CaptureOptions& capture = {});

}  // namespace tc::platform
