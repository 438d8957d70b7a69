// A stand-in for the system's tasklist in the Wine test prefix, whose own
// prints nothing: "/FI "PID eq n"" and "/NH", one line per matching process
// ("image  pid  Console  1  size K"), or the INFO line when none matches.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  bool header = true, filtered = false;
  DWORD want = 0;
  for (int i = 1; i < argc; ++i) {
    if (!_wcsicmp(argv[i], L"/NH")) {
      header = false;
    } else if (!_wcsicmp(argv[i], L"/FI") && i + 1 < argc) {
      unsigned long pid = 0;
      if (std::swscanf(argv[++i], L"PID eq %lu", &pid) != 1) {
        std::fprintf(stderr, "ERROR: The search filter cannot be recognized.\n");
        return 1;
      }
      filtered = true;
      want = static_cast<DWORD>(pid);
    } else {
      std::fprintf(stderr, "ERROR: Invalid argument/option - '%ls'.\n", argv[i]);
      return 1;
    }
  }
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  int shown = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (filtered && entry.th32ProcessID != want) continue;
    if (header && shown == 0)
      std::printf("\nImage Name                     PID Session Name        Session#    Mem Usage\n"
                  "========================= ======== ================ =========== ============\n");
    std::printf("%-25ls %8lu Console                    1      1,000 K\n", entry.szExeFile,
                static_cast<unsigned long>(entry.th32ProcessID));
    ++shown;
  }
  ::CloseHandle(snapshot);
  if (shown == 0) std::printf("INFO: No tasks are running which match the specified criteria.\n");
  return 0;
}
