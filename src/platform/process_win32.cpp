// Children on Windows. CreateProcessW with an attribute list that names the
// only handles the child inherits (its three standard handles), a Unicode
// environment block merged without regard to letter case, and the child
// started suspended: it is put in a Job Object of its own before it runs, so
// everything it starts is in the job, ending the job ends the tree, and with
// kill-on-close (die_with_parent) the tree ends with the connector's last
// handle to it, however the connector ends. System programs come from the
// system folder and other bare names from PATH, never from the current
// folder, where CreateProcessW would look first.
#include "platform/process.h"
#include "platform/process_internal.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/env.h"
#include "common/wide_win32.h"
#include "platform/process_pipe_win32.h"
#include "platform/process_text.h"

namespace tc::platform {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

void close_handle(std::intptr_t& h) {
  if (h) ::CloseHandle(as_handle(h));
  h = 0;
}

std::string system_folder() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32";
  return from_wide(std::wstring_view(buf, n));
}

// The programs of the system the connector runs by name, from its folder only.
std::optional<std::string> system_program(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kPrograms[] = {
      {"cmd", "cmd.exe"},           {"cmd.exe", "cmd.exe"},
      {"taskkill", "taskkill.exe"}, {"taskkill.exe", "taskkill.exe"},
      {"tasklist", "tasklist.exe"}, {"tasklist.exe", "tasklist.exe"},
      {"reg", "reg.exe"},           {"reg.exe", "reg.exe"},
      {"where", "where.exe"},       {"where.exe", "where.exe"},
      {"powershell", "WindowsPowerShell\\v1.0\\powershell.exe"},
      {"powershell.exe", "WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [bare, file] : kPrograms)
    if (lower == bare) return system_folder() + "\\" + std::string(file);
  return std::nullopt;
}

bool is_file(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(to_wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// "C:\\x" or "\\\\server\\share": a folder that names no place relative to
// the current folder or drive ("x", "C:x" and "\\x" all do).
bool is_absolute_folder(std::string_view dir) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (dir.size() >= 3 && ((dir[0] | 0x20) >= 'a' && (dir[0] | 0x20) <= 'z') && dir[1] == ':' && sep(dir[2]))
    return true;
  return dir.size() >= 3 && sep(dir[0]) && sep(dir[1]) && !sep(dir[2]);
}

// A name with a folder in it as it is; a system program from the system
// folder; any other name from the first PATH folder that holds it (with
// ".exe" added when it has no extension). Empty and relative PATH entries,
// which would name the current folder, are passed over.
Result<std::string> resolve_program(const std::string& name) {
  if (name.find_first_of("\\/:") != std::string::npos) return name;
  if (auto system = system_program(name)) return *system;
  const bool has_extension = name.find('.') != std::string::npos;
  const std::string path = env_value("PATH").value_or("");
  std::string dir;
  bool quoted = false;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] == '"') {
      quoted = !quoted;
      continue;
    }
    if (i < path.size() && (path[i] != ';' || quoted)) {
      dir += path[i];
      continue;
    }
    if (is_absolute_folder(dir)) {
      if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
      if (is_file(dir + name)) return dir + name;
      if (!has_extension && is_file(dir + name + ".exe")) return dir + name + ".exe";
    }
    dir.clear();
  }
  return fail(system_os_error(ERROR_FILE_NOT_FOUND));
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) env.push_back(from_wide(p));
  ::FreeEnvironmentStringsW(block);
  return env;
}

std::wstring environment_block(const SpawnOptions& o) {
  std::vector<std::string> inherited;
  if (o.inherit_env) inherited = inherited_environment();
  // A child looks up no program in its current folder either (cmd.exe for a
  // batch file's commands, CreateProcessW and SearchPathW for a bare name).
  std::map<std::string, std::string> set = o.env_set;
  set.insert_or_assign("NoDefaultCurrentDirectoryInExePath", "1");
  std::wstring block;
  for (const auto& entry : merge_environment_ignoring_case(inherited, set, o.env_remove)) {
    block += to_wide(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

HANDLE open_nul(bool for_reading) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
}

// An inheritable copy of one of the connector's standard handles; NUL when
// it has none.
HANDLE inherited_std_handle(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return copy;
  return open_nul(which == STD_INPUT_HANDLE);
}

// The handles a child gets, closed here once it has them.
struct ChildHandles {
  HANDLE std[3] = {nullptr, nullptr, nullptr};
  ~ChildHandles() {
    for (HANDLE h : std)
      if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

ExitStatus exit_status_of(HANDLE process) {
  DWORD code = 0;
  ExitStatus s;
  if (::GetExitCodeProcess(process, &code)) s.code = static_cast<int>(code);
  return s;
}

std::mutex g_started_lock;
std::condition_variable_any g_started;

}  // namespace

void favour_thread_latency() {}

bool reap_adopted_children() { return false; }

void wait_to_reap(bool, std::chrono::milliseconds, const std::stop_token& stop) {
  std::unique_lock lock(g_started_lock);
  g_started.wait(lock, stop, [] { return false; });
}

std::string ExitStatus::text() const {
  if (code) return exit_code_text(static_cast<std::uint32_t>(*code));
  if (signal) return "signal: " + std::to_string(*signal);
  return "exit code: unknown";
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    close_handle(process_handle_);
    close_handle(job_handle_);
    pid_ = std::exchange(o.pid_, -1);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::exchange(o.status_, std::nullopt);
    process_handle_ = std::exchange(o.process_handle_, 0);
    job_handle_ = std::exchange(o.job_handle_, 0);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_handle(process_handle_);
  close_handle(job_handle_);
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (!process_handle_) return fail("no child process to wait for");
  if (::WaitForSingleObject(as_handle(process_handle_), INFINITE) != WAIT_OBJECT_0) return fail(last_os_error());
  status_ = exit_status_of(as_handle(process_handle_));
  return *status_;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (!process_handle_) return fail("no child process to wait for");
  DWORD r = ::WaitForSingleObject(as_handle(process_handle_), 0);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (r != WAIT_OBJECT_0) return fail(last_os_error());
  status_ = exit_status_of(as_handle(process_handle_));
  return status_;
}

bool ChildProcess::has_exited() const {
  if (status_ || !process_handle_) return true;
  return ::WaitForSingleObject(as_handle(process_handle_), 0) != WAIT_TIMEOUT;
}

void ChildProcess::kill_group() {
  if (job_handle_ && !status_) ::TerminateJobObject(as_handle(job_handle_), 1);
}

std::size_t max_argument_bytes() { return kMaxCommandLineUnits; }

bool command_line_fits(const std::vector<std::string>& argv) {
  if (argv.empty()) return true;
  std::vector<std::string> resolved = argv;
  if (auto program = resolve_program(argv[0])) resolved[0] = *program;
  return windows_command(resolved, system_folder() + "\\cmd.exe").has_value();
}

Result<ChildProcess> spawn_process(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return fail("no program to start");
  TC_TRY(check_child_text(o.argv, o.cwd, o.env_set));
  std::vector<std::string> argv = o.argv;
  TC_ASSIGN(argv[0], resolve_program(argv[0]));
  TC_ASSIGN(WindowsCommand command, windows_command(argv, system_folder() + "\\cmd.exe"));
  const std::wstring program = to_wide(command.program);
  std::wstring line = to_wide(command.line);
  const std::wstring env = environment_block(o);
  const std::wstring cwd = o.cwd ? to_wide(*o.cwd) : std::wstring();

  ChildProcess child;
  ChildHandles given;
  const StdioMode modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  PipeEnd* ours[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::Pipe) {
      TC_ASSIGN(PipePair pair, i == 0 ? make_outbound_pipe(true) : make_inbound_pipe(true));
      given.std[i] = as_handle((i == 0 ? pair.read : pair.write).release());
      *ours[i] = std::move(i == 0 ? pair.write : pair.read);
    } else {
      given.std[i] = modes[i] == StdioMode::Null ? open_nul(i == 0) : inherited_std_handle(std_ids[i]);
      if (given.std[i] == INVALID_HANDLE_VALUE) return fail(last_os_error());
    }
  }

  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return fail(last_os_error());
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } list_guard{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, given.std, sizeof given.std, nullptr,
                                   nullptr))
    return fail(last_os_error());

  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return fail(last_os_error());
  child.job_handle_ = reinterpret_cast<std::intptr_t>(job);
  if (o.die_with_parent) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return fail(last_os_error());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = given.std[0];
  si.StartupInfo.hStdOutput = given.std[1];
  si.StartupInfo.hStdError = given.std[2];
  si.lpAttributeList = list;
  // A console Ctrl-C reaches the child only when the connector passes it on.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  auto create = [&] {
    return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                            const_cast<wchar_t*>(env.c_str()), o.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi);
  };
  // Wine now and then loses a new process before it has reported in, and
  // says ERROR_INTERNAL_ERROR, which no failure to start gives on Windows:
  // nothing of the child ran, so it is started once more.
  bool started = create();
  if (!started && ::GetLastError() == ERROR_INTERNAL_ERROR) started = create();
  if (!started) return fail(last_os_error());
  child.process_handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  child.pid_ = pi.dwProcessId;
  if (!::AssignProcessToJobObject(job, pi.hProcess)) {
    Error e = last_os_error();
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hThread);
    return fail(std::move(e).context("failed to put the child in a job"));
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return child;
}

namespace detail {

bool read_outputs(PipeEnd (&pipes)[2], std::string* const (&sinks)[2], std::chrono::milliseconds limit) {
  // Both reads are in flight at once; one waits a short turn and the other
  // is only looked at, so neither pipe fills while the other is waited for.
  const bool both = pipes[0].is_open() && pipes[1].is_open();
  const std::chrono::milliseconds turn = both ? std::chrono::milliseconds(10) : limit;
  bool waited = false;
  for (int i = 0; i < 2; ++i) {
    if (!pipes[i].is_open()) continue;
    char buf[65536];
    auto got = pipes[i].read_for(buf, sizeof buf, waited ? std::chrono::milliseconds(0) : turn);
    waited = true;
    if (got && !*got) continue;
    if (!got || **got == 0) {
      pipes[i].close();
      continue;
    }
    sinks[i]->append(buf, **got);
  }
  return true;
}

}  // namespace detail

}  // namespace tc::platform
