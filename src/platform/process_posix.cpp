// Children on Linux. posix_spawn starts them, each leading a process group of
// its own with SIGPIPE back at its default; a child that must die with the
// connector is started with fork and exec instead, for the parent-death
// signal posix_spawn cannot set. The reaper thread of `run` reaps orphans of
// the children's trees re-parented here (the connector is their subreaper):
// it sleeps until a child is started, and while children run asks waitid
// without reaping, so it never takes a status a ChildProcess waits for. The
// set of owned pids, under one lock with every start and reap, tells the two
// apart.
#include "platform/process.h"
#include "platform/process_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "platform/process_text.h"

extern char** environ;

namespace tc::platform {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

std::vector<std::string> build_environment(const SpawnOptions& o) {
  std::set<std::string> removed(o.env_remove.begin(), o.env_remove.end());
  for (const auto& [k, v] : o.env_set) removed.insert(k);
  std::vector<std::string> env;
  for (char** e = o.inherit_env ? environ : nullptr; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (!removed.count(name)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env_set) env.push_back(k + "=" + v);
  return env;
}

// The program for a name without "/": the first PATH folder that holds an
// executable file of that name ("/usr/bin:/bin" without PATH). Empty and
// relative entries, which name the current folder, are passed over, unlike
// posix_spawnp, which searches them.
std::optional<std::string> resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.starts_with('/')) {
      std::string candidate = dir + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// fork and exec, for what posix_spawn cannot set up (the parent-death
// signal). Between the two only async-signal-safe calls are made; a failure
// there comes back through a close-on-exec pipe as an errno value.
int fork_exec(pid_t& pid, const std::string& program, const SpawnOptions& o, int pipes[3][2], char* const argv[],
              char* const envp[]) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  StdioMode modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  const char* cwd = o.cwd ? o.cwd->c_str() : nullptr;
  pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    auto die = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (o.die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) die(errno);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    if (::setpgid(0, 0) != 0) die(errno);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == StdioMode::Pipe) {
        int child_end = i == 0 ? pipes[i][0] : pipes[i][1];
        if (::dup2(child_end, i) < 0) die(errno);
      } else if (modes[i] == StdioMode::Null) {
        int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) die(errno);
        if (fd != i) {
          if (::dup2(fd, i) < 0) die(errno);
          ::close(fd);
        }
      }
    }
    if (cwd && ::chdir(cwd) != 0) die(errno);
    ::execve(program.c_str(), argv, envp);
    die(errno);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do got = ::read(report[0], &child_errno, sizeof child_errno);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    (void)::waitpid(pid, nullptr, 0);
    return child_errno;
  }
  return 0;
}

// The children that a ChildProcess owns and will reap itself; held while a
// child is started, so that the reaper never sees one before it is listed.
std::mutex g_owned_lock;
std::set<pid_t> g_owned;
// Counts the children started, so that the reaper sleeps until there is one.
std::condition_variable_any g_child_started;
std::uint64_t g_children_started = 0;
std::uint64_t g_started_at_last_reap = 0;

// The ended children that nobody owns, found through /proc: for when an owned
// child that ended but is not reaped yet hides the others from waitid.
void reap_unowned_zombies_listed_in_proc() {
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0 || g_owned.count(static_cast<pid_t>(pid))) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    char text[512];
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    char state = 0;
    long ppid = 0;
    if (!close || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self && state == 'Z') (void)::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  }
  ::closedir(dir);
}

// sched_setattr(2)'s argument; glibc has no wrapper.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime, sched_deadline, sched_period;
};
constexpr std::uint64_t kSchedResetOnFork = 0x01;

}  // namespace

void favour_thread_latency() {
  // Linux 6.12 and later read sched_runtime of an ordinary thread as the
  // length of its turn (0.1 ms at the least), and let a waking thread with a
  // shorter turn take the processor from one with a longer; older kernels
  // ignore it. Needs no privilege.
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_flags = kSchedResetOnFork;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (nice == -1 && errno != 0) return;
  attr.sched_nice = nice;
  attr.sched_runtime = 100'000;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

// One waitid call in the common case instead of a look through /proc, whose
// milliseconds of work twice a second held up a streaming task's thread.
bool reap_adopted_children() {
  std::lock_guard guard(g_owned_lock);
  g_started_at_last_reap = g_children_started;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return false;  // ECHILD: no child at all
    }
    if (info.si_pid == 0) return true;  // children, none ended
    if (!g_owned.count(info.si_pid)) {
      (void)::waitpid(info.si_pid, nullptr, WNOHANG);
      continue;
    }
    // Ended and owned: its owner reaps it soon; meanwhile it is the only one
    // waitid reports, so look for the others by name.
    reap_unowned_zombies_listed_in_proc();
    return true;
  }
}

void wait_to_reap(bool children_left, std::chrono::milliseconds poll, const std::stop_token& stop) {
  std::unique_lock lock(g_owned_lock);
  if (children_left || !g_owned.empty() || g_children_started != g_started_at_last_reap) {
    g_child_started.wait_for(lock, stop, poll, [] { return false; });
    return;
  }
  g_child_started.wait(lock, stop, [] { return g_children_started != g_started_at_last_reap; });
}

std::string ExitStatus::text() const {
  if (code) return exit_code_text(static_cast<std::uint32_t>(*code));
  if (signal) {
    const char* name = sigabbrev_np(*signal);
    return "signal: " + std::to_string(*signal) + " (SIG" + (name ? name : "UNKNOWN") + ")";
  }
  return "exit code: unknown";
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() = default;

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child process to wait for");
  // Waited for without reaping, then reaped and released in one step under
  // the lock, so the pid is never free while still listed as owned.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return fail(os_error(errno));
  }
  TC_ASSIGN(std::optional<ExitStatus> status, try_wait());
  if (!status) return fail("the child ended but could not be reaped");
  return *status;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process to wait for");
  int raw = 0;
  std::lock_guard guard(g_owned_lock);
  pid_t r;
  do r = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return std::optional<ExitStatus>{};
  if (r < 0) return fail(os_error(errno));
  status_ = decode(raw);
  g_owned.erase(static_cast<pid_t>(pid_));
  return status_;
}

bool ChildProcess::has_exited() const {
  if (status_) return true;
  if (pid_ <= 0) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

void ChildProcess::kill_group() {
  // Never signal pid <= 0: that would reach unrelated processes.
  if (pid_ > 0 && !status_) ::kill(-static_cast<pid_t>(pid_), SIGKILL);
}

std::size_t max_argument_bytes() { return 32 * 4096; }

bool command_line_fits(const std::vector<std::string>& argv) {
  return std::all_of(argv.begin(), argv.end(), [](const std::string& arg) { return fits_one_argument(arg); });
}

Result<ChildProcess> spawn_process(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return fail("no program to start");
  TC_TRY(check_child_text(o.argv, o.cwd, o.env_set));
  const std::optional<std::string> program = resolve_program(o.argv[0]);
  if (!program) return fail(os_error(ENOENT));
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto close_all = [&] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  StdioMode modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::Pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      Error e = os_error(errno);
      close_all();
      return fail(std::move(e));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::Pipe) {
      // The child's end: read end for stdin, write end for the outputs.
      int child_end = i == 0 ? pipes[i][0] : pipes[i][1];
      posix_spawn_file_actions_adddup2(&actions, child_end, i);
    } else if (modes[i] == StdioMode::Null) {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&actions, o.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> env = build_environment(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  pid_t pid = -1;
  std::unique_lock owned(g_owned_lock);
  int rc = o.die_with_parent ? fork_exec(pid, *program, o, pipes, argvp.data(), envp.data())
                             : ::posix_spawn(&pid, program->c_str(), &actions, &attr, argvp.data(), envp.data());
  if (rc == 0) {
    g_owned.insert(pid);
    ++g_children_started;
  }
  owned.unlock();
  if (rc == 0) g_child_started.notify_all();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return fail(os_error(rc));
  }

  ChildProcess child;
  child.pid_ = pid;
  close_fd(pipes[0][0]);
  close_fd(pipes[1][1]);
  close_fd(pipes[2][1]);
  if (pipes[0][1] >= 0) child.stdin_ = PipeEnd(pipes[0][1]);
  if (pipes[1][0] >= 0) child.stdout_ = PipeEnd(pipes[1][0]);
  if (pipes[2][0] >= 0) child.stderr_ = PipeEnd(pipes[2][0]);
  return child;
}

namespace detail {

bool read_outputs(PipeEnd (&pipes)[2], std::string* const (&sinks)[2], std::chrono::milliseconds limit) {
  pollfd pfds[2];
  nfds_t n = 0;
  int which[2];
  for (int i = 0; i < 2; ++i)
    if (pipes[i].is_open()) {
      pfds[n] = {static_cast<int>(pipes[i].native()), POLLIN, 0};
      which[n++] = i;
    }
  int r = ::poll(pfds, n, static_cast<int>(limit.count()));
  if (r < 0 && errno != EINTR) return false;
  for (nfds_t k = 0; r > 0 && k < n; ++k) {
    if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t got = ::read(pfds[k].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[which[k]]->append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      pipes[which[k]].close();
    }
  }
  return true;
}

}  // namespace detail

}  // namespace tc::platform
