// What a test needs of the system it runs on. Under Wine, a test program is
// a Windows process that cannot start Linux programs (the Python fakes, the
// openssl tool): it asks tests/fake/host_runner.py, started on the Linux side
// by scripts/test.sh, to run them, and names files by their Linux paths.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tc::test {

// The environment a child of a test starts from, with `home` as its home.
std::map<std::string, std::string> base_child_env(const std::filesystem::path& home);

// A PATH value: `first`, then the system's own program folders of
// base_child_env.
std::string path_with(const std::filesystem::path& first);

// Gives a script file the right to be run.
void make_executable(const std::filesystem::path& path);

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
int closed_local_port();

// `path` as a program on the Linux host spells it.
std::string host_path(const std::filesystem::path& path);
// The file the Linux host names `host_name`, as this system spells it.
std::filesystem::path from_host_path(const std::string& host_name);

struct HostRun {
  int exit_code = -1;
  std::string stderr_text;
};

// Runs a Linux program to its end (argv[0] is looked up on the host's PATH).
HostRun run_on_host(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

// A Linux program that runs as long as the object lives (its whole process
// group ends with it). Its standard output is dropped; its standard error
// goes to the test's.
class HostProcess {
 public:
  explicit HostProcess(const std::vector<std::string>& argv);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  // False once the program has ended; `why` then says how.
  bool running(std::string& why);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tc::test
