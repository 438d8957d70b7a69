// The program the Windows tests start in place of the shell scripts the Linux
// tests use. Started as node.exe (a copy by that name) it stands in for
// Node.js: it prints the script it was given and the script's arguments, one
// a line, and fails when the script does not exist. Otherwise the first
// argument says what to do:
//   args A...        print each argument on a line of its own
//   stderr TEXT      write TEXT to standard error
//   stderr-hex HEX   write the bytes HEX spells to standard error
//   hold-stderr HEX  write those bytes, then leave a grandchild (sleep 3)
//                    holding standard error, and exit
//   chatter-stderr HEX  the same, with a grandchild (chatter) that writes
//                    on and on
//   chatter          write "x" to standard error every 20 ms until a write
//                    fails
//   env NAME         print every variable whose name is NAME in any letter case
//   cwd              print the current folder
//   exit N           exit with code N
//   sleep S          sleep S seconds
//   tree PIDFILE     start a grandchild (sleep 300), write "own grandchild"
//                    pids to PIDFILE, sleep 300 seconds
//   flood N          write N bytes of 'x', then the count of bytes read on
//                    standard input
//   code-page FILE   write the console's output code page to FILE
//   spew N CODE      write N bytes of 'o' to standard output and N of 'e' to
//                    standard error, a block at a time on each, then "done" to
//                    standard error, and exit with CODE
#include "program.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void out(const std::string& text, FILE* to = stdout) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

bool ends_with_node(const wchar_t* path) {
  std::wstring p(path);
  std::wstring tail = p.size() >= 8 ? p.substr(p.size() - 8) : p;
  return _wcsicmp(tail.c_str(), L"node.exe") == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring self_path = program::start();
  const wchar_t* self = self_path.c_str();
  if (ends_with_node(self)) {
    if (argc < 2 || ::GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES) {
      out("node stand-in: no script\n", stderr);
      return 9;
    }
    out("script=" + program::utf8(argv[1]) + "\n");
    for (int i = 2; i < argc; ++i) out(program::utf8(argv[i]) + "\n");
    return 0;
  }
  if (argc < 2) return 2;
  const std::wstring what = argv[1];
  if (what == L"args") {
    for (int i = 2; i < argc; ++i) out(program::utf8(argv[i]) + "\n");
    return 0;
  }
  if (what == L"env" && argc > 2) {
    const std::size_t n = std::wcslen(argv[2]);
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1)
      if (_wcsnicmp(e, argv[2], n) == 0 && e[n] == L'=') out(program::utf8(e) + "\n");
    ::FreeEnvironmentStringsW(block);
    return 0;
  }
  if (what == L"cwd") {
    wchar_t buf[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, buf);
    out(program::utf8(buf) + "\n");
    return 0;
  }
  if ((what == L"stderr-hex" || what == L"hold-stderr" || what == L"chatter-stderr") && argc > 2) {
    std::string bytes;
    for (const wchar_t* h = argv[2]; h[0] && h[1]; h += 2) {
      wchar_t pair[3] = {h[0], h[1], 0};
      bytes += static_cast<char>(std::wcstoul(pair, nullptr, 16));
    }
    out(bytes, stderr);
    if (what == L"stderr-hex") return 0;
    std::wstring line = L"\"" + std::wstring(self) + (what == L"hold-stderr" ? L"\" sleep 3" : L"\" chatter");
    STARTUPINFOW si = program::own_streams();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 3;
    return 0;
  }
  if (what == L"chatter") {
    // A closed pipe ends it; the count only keeps a lost one from running on.
    for (int i = 0; i < 15000; ++i) {
      DWORD wrote = 0;
      if (!::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "x", 1, &wrote, nullptr)) return 0;
      ::Sleep(20);
    }
    return 0;
  }
  if (what == L"stderr" && argc > 2) {
    out(program::utf8(argv[2]), stderr);
    return 0;
  }
  if (what == L"exit" && argc > 2) return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
  if (what == L"sleep" && argc > 2) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
    return 0;
  }
  if (what == L"tree" && argc > 2) {
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 300";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
    FILE* f = _wfopen(argv[2], L"wb");
    if (!f) return 4;
    std::fprintf(f, "%lu %lu\n", ::GetCurrentProcessId(), pi.dwProcessId);
    std::fclose(f);
    ::Sleep(300000);
    return 0;
  }
  if (what == L"code-page" && argc > 2) {
    FILE* f = _wfopen(argv[2], L"wb");
    if (!f) return 4;
    std::fprintf(f, "%u", ::GetConsoleOutputCP());
    std::fclose(f);
    return 0;
  }
  if (what == L"spew" && argc > 3) {
    const std::size_t total = std::wcstoul(argv[2], nullptr, 10);
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min<std::size_t>(65536, total - sent);
      out(std::string(n, 'o'));
      out(std::string(n, 'e'), stderr);
      sent += n;
    }
    out("done", stderr);
    return static_cast<int>(std::wcstoul(argv[3], nullptr, 0));
  }
  if (what == L"flood" && argc > 2) {
    std::string block(std::wcstoul(argv[2], nullptr, 10), 'x');
    out(block);
    std::size_t total = 0;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) total += n;
    out("\n" + std::to_string(total) + "\n");
    return 0;
  }
  return 2;
}
