// A stand-in for the system's taskkill in the Wine test prefix, whose own
// rejects /T: "/PID n" (one or more), "/T" for the process with everything
// it started, "/F". Exit code 0 when every named process ended, 128 when one
// was not found, 1 for a bad command line, as taskkill documents.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <vector>

namespace {

// When the process started, or 0 when it cannot be asked.
ULONGLONG started_at(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return 0;
  FILETIME created, exited, kernel, user;
  const BOOL ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user);
  ::CloseHandle(h);
  return ok ? (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime : 0;
}

// A process's parent id stays when the parent ends and the id is used
// again: only a process that started after the parent counts as its child.
// Without that, a tree under a reused id took the prefix's services with it.
std::multimap<DWORD, DWORD> children_by_parent() {
  std::multimap<DWORD, DWORD> children;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID != entry.th32ParentProcessID && entry.th32ParentProcessID != 0) {
      const ULONGLONG parent = started_at(entry.th32ParentProcessID);
      const ULONGLONG child = started_at(entry.th32ProcessID);
      if (parent != 0 && child != 0 && child >= parent) children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
    }
  ::CloseHandle(snapshot);
  return children;
}

bool listed(DWORD pid) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found; more = ::Process32NextW(snapshot, &entry))
    found = entry.th32ProcessID == pid;
  ::CloseHandle(snapshot);
  return found;
}

bool terminate(DWORD pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  const bool ok = ::TerminateProcess(h, 1) != 0;
  ::WaitForSingleObject(h, 5000);
  ::CloseHandle(h);
  return ok;
}

// The descendants first, deepest last found first, then the process itself.
void kill_tree(DWORD root, const std::multimap<DWORD, DWORD>& children) {
  std::vector<DWORD> order{root};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto [b, e] = children.equal_range(order[i]);
    for (auto it = b; it != e; ++it) order.push_back(it->second);
  }
  for (std::size_t i = order.size(); i-- > 1;)
    if (terminate(order[i]))
      std::printf("SUCCESS: The process with PID %lu (child process of PID %lu) has been terminated.\n",
                  static_cast<unsigned long>(order[i]), static_cast<unsigned long>(root));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<DWORD> pids;
  bool tree = false, force = false;
  for (int i = 1; i < argc; ++i) {
    if (!_wcsicmp(argv[i], L"/PID") && i + 1 < argc) {
      pids.push_back(static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10)));
    } else if (!_wcsicmp(argv[i], L"/T")) {
      tree = true;
    } else if (!_wcsicmp(argv[i], L"/F")) {
      force = true;
    } else {
      std::fprintf(stderr, "ERROR: Invalid argument/option - '%ls'.\nType \"TASKKILL /?\" for usage.\n", argv[i]);
      return 1;
    }
  }
  if (pids.empty() || !force) {
    std::fprintf(stderr, "ERROR: Invalid syntax.\nType \"TASKKILL /?\" for usage.\n");
    return 1;
  }
  int code = 0;
  for (DWORD pid : pids) {
    // A process that ended is not listed, even while a handle keeps it.
    if (!listed(pid)) {
      std::fprintf(stderr, "ERROR: The process \"%lu\" not found.\n", static_cast<unsigned long>(pid));
      code = 128;
      continue;
    }
    if (tree) kill_tree(pid, children_by_parent());
    if (terminate(pid))
      std::printf("SUCCESS: The process with PID %lu has been terminated.\n", static_cast<unsigned long>(pid));
    else
      code = 1;
  }
  return code;
}
