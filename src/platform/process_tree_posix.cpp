#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace tc::platform {
namespace {

// At most this many rounds of stopping a tree's members before the kill.
// Each round stops what was started since the previous scan, and a stopped
// process starts nothing, so a few rounds suffice; the bound only ends a race
// with a tree that outruns the scans (it is then killed as found).
constexpr int kMaxStopRounds = 16;

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
};

// A /proc file of a process, or nothing. Plain reads: a process that ends
// between the open and the read fails the read (ESRCH), on which std::ifstream
// throws even without exceptions asked for, and these run in destructors.
std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses, so
// the fields are read after the last ')'.
bool read_stat(pid_t pid, ProcEntry& out) {
  auto read = read_proc_file(pid, "stat");
  if (!read) return false;
  const std::string& text = *read;
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  long ppid = 0, pgid = 0;
  if (!(rest >> state >> ppid >> pgid)) return false;
  out.pid = pid;
  out.ppid = static_cast<pid_t>(ppid);
  out.pgid = static_cast<pid_t>(pgid);
  return true;
}

std::vector<ProcEntry> read_process_table() {
  std::vector<ProcEntry> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    ProcEntry entry;
    if (read_stat(static_cast<pid_t>(pid), entry)) table.push_back(entry);
  }
  ::closedir(dir);
  return table;
}

bool valid_target(long long pid) { return pid > 1 && pid <= INT_MAX && pid != ::getpid(); }

std::set<pid_t> tree_of(pid_t root, const std::vector<ProcEntry>& table) {
  std::multimap<pid_t, pid_t> children;
  std::set<pid_t> found;
  for (const auto& e : table) children.emplace(e.ppid, e.pid);
  std::vector<pid_t> todo{root};
  // Members of the group the root leads may have lost their parent link.
  if (root != ::getpgrp())
    for (const auto& e : table)
      if (e.pgid == root && e.pid != root) todo.push_back(e.pid);
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    if (p != root && !found.insert(p).second) continue;
    auto [b, end] = children.equal_range(p);
    for (auto it = b; it != end; ++it)
      if (it->second != root && !found.count(it->second)) todo.push_back(it->second);
  }
  return found;
}

}  // namespace

bool is_process_running(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<std::uint32_t> process_tree_members(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return out;
  for (pid_t p : tree_of(static_cast<pid_t>(pid), read_process_table()))
    out.push_back(static_cast<std::uint32_t>(p));
  return out;
}

Result<void> kill_process_tree(std::uint32_t pid_u) {
  if (!valid_target(pid_u)) return fail("refusing to kill process " + std::to_string(pid_u));
  const pid_t root = static_cast<pid_t>(pid_u);
  const std::string name = std::to_string(pid_u);
  if (::kill(root, 0) != 0 && errno == ESRCH) return fail("process " + name + " is not running");

  // Stop the root and everything found under it, round after round, until a
  // scan finds nothing new: a stopped process cannot start another.
  std::set<pid_t> stopped;
  if (::kill(root, SIGSTOP) != 0 && errno == ESRCH) return fail("process " + name + " is not running");
  for (int round = 0; round < kMaxStopRounds; ++round) {
    bool fresh = false;
    for (pid_t p : tree_of(root, read_process_table())) {
      if (!valid_target(p) || stopped.count(p)) continue;
      if (::kill(p, SIGSTOP) == 0) fresh = true;
      stopped.insert(p);
    }
    if (!fresh) break;
  }

  bool group_killed = false;
  if (::getpgid(root) == root && root != ::getpgrp()) group_killed = ::killpg(root, SIGKILL) == 0;
  for (pid_t p : stopped) ::kill(p, SIGKILL);
  if (::kill(root, SIGKILL) == 0) return {};
  int err = errno;
  // Already killed through its group and reaped meanwhile by its parent.
  if (err == ESRCH && group_killed) return {};
  if (err == ESRCH) return fail("process " + name + " is not running");
  return fail(os_error(err).context("failed to kill process " + name));
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (!valid_target(pid) && pid != static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  auto read = read_proc_file(static_cast<pid_t>(pid), "stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the comm: state is field 3, starttime field 22.
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  std::uint64_t start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

std::size_t kill_processes_with_env(const std::string& name, const std::string& value) {
  const std::string entry = name + "=" + value;
  std::vector<pid_t> found;
  for (const auto& e : read_process_table()) {
    if (!valid_target(e.pid)) continue;
    auto read = read_proc_file(e.pid, "environ");
    if (!read) continue;
    const std::string& text = *read;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\0', pos);
      if (end == std::string::npos) end = text.size();
      if (std::string_view(text).substr(pos, end - pos) == entry) {
        found.push_back(e.pid);
        break;
      }
      pos = end + 1;
    }
  }
  // Stopped first, so that none of them forks while the others are killed.
  for (pid_t pid : found) ::kill(pid, SIGSTOP);
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  const pid_t self = ::getpid();
  for (pid_t pid : found) {
    ProcEntry entry_now;
    if (read_stat(pid, entry_now) && entry_now.ppid == self) (void)::waitpid(pid, nullptr, 0);
  }
  return found.size();
}

void become_child_subreaper() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

}  // namespace tc::platform
