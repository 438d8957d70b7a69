// Stands in for Git Bash, through which Claude Code on Windows runs its Bash
// tool (CLAUDE_CODE_GIT_BASH_PATH); Linux's bash cannot be started from a
// Windows process under Wine. It runs no shell: a command line naming
// started.txt (the tests' long tool command) writes that file in the current
// folder, starts a grandchild of the same program, and both sleep until
// killed; any other command line (the shell set-up Claude Code runs first)
// prints nothing and succeeds.
#include "program.h"

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const std::wstring self = program::start();
  if (argc > 1 && std::wcscmp(argv[1], L"--sleep") == 0) {
    ::Sleep(300000);
    return 0;
  }
  if (!std::wcsstr(::GetCommandLineW(), L"started.txt")) return 0;
  std::wstring line = L"\"" + self + L"\" --sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
  FILE* f = _wfopen(L"started.txt", L"wb");
  if (!f) return 4;
  std::fprintf(f, "started %lu %lu\n", ::GetCurrentProcessId(), pi.dwProcessId);
  std::fclose(f);
  ::Sleep(300000);
  return 0;
}
