/*
 * Carries out the system-dependent test helpers directly, since here the tests and the programs
 * they start share one system: paths pass through unchanged and programs are spawned as plain
 * children. A run to the end hands back its exit code and error text. HostProcess instead keeps
 * the child it spawned, which can be polled until the destructor kills its group.
 */
#include "support/host.h"

#include <cstdlib>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/process.h"

namespace tc::test {
namespace {

// Tests write to pipes of children that may have exited.
const bool sigpipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The value only gives the constant an initializer, so that the lambda runs during static
  // initialization.
  return true;
}();

}  // namespace

std::map<std::string, std::string> base_child_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
}

std::string path_with(const std::filesystem::path& first) { return first.string() + ":/usr/bin:/bin"; }

void make_executable(const std::filesystem::path& path) { ::chmod(path.c_str(), 0755); }

int closed_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  // The socket was bound but never put to listen, so it accepted no connection.
  return ntohs(addr.sin_port);
}

std::string host_path(const std::filesystem::path& path) { return path.string(); }
std::filesystem::path from_host_path(const std::string& host_name) { return host_name; }

HostRun run_on_host(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  platform::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.cwd = cwd.string();
  auto run = platform::run_captured(spawn);
  // A program that could not be started is reported through the result, not by an exception: -1
  // with the error as stderr_text.
  if (!run) return {-1, run.error().full()};
  return {run->status.code.value_or(-1), run->stderr_text};
}

struct HostProcess::State {
  platform::ChildProcess child;
};

HostProcess::HostProcess(const std::vector<std::string>& argv) : state_(std::make_unique<State>()) {
  platform::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.stdout_mode = platform::StdioMode::Null;
  spawn.stderr_mode = platform::StdioMode::Inherit;
  auto child = platform::spawn_process(spawn);
  if (!child) throw std::runtime_error("cannot start " + argv.front() + ": " + child.error().full());
  state_->child = std::move(*child);
}

HostProcess::~HostProcess() {
  // Killing comes before waiting, or the wait would last until the program ended by itself.
  state_->child.kill_group();
  (void)state_->child.wait();
}

bool HostProcess::running(std::string& why) {
  // Two layers: a failed query is an error, a filled optional is the final status, and an empty
  // one means the program still runs, which leaves `why` untouched.
  auto ended = state_->child.try_wait();
  if (!ended) {
    why = ended.error().full();
    return false;
  }
  if (*ended) {
    why = (*ended)->text();
    return false;
  }
  return true;
}

}  // namespace tc::test
