// A scripted runtime for the Windows tests (see support/scripted_runtime.h):
// it runs the steps in the file named like itself plus ".steps", one a line,
// "OP ARG" (line breaks and backslashes in ARG escaped as \n, \r and \\),
// and exits with 0 unless a step says otherwise. Started with
// TC_SCRIPTED_SLEEP_MS set (its own grandchild step) it only sleeps.
#include "program.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::wstring wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

void put(FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::string slurp(FILE* f) {
  std::string all;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
  return all;
}

bool write_to(const std::string& path, const std::string& text) {
  FILE* f = _wfopen(wide(path).c_str(), L"wb");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring self_path = program::start();
  const wchar_t* self = self_path.c_str();
  if (const wchar_t* ms = _wgetenv(L"TC_SCRIPTED_SLEEP_MS")) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(ms, nullptr, 10)));
    return 0;
  }
  FILE* steps = _wfopen((std::wstring(self) + L".steps").c_str(), L"rb");
  if (!steps) {
    put(stderr, "scripted runtime: no steps beside " + program::utf8(self) + "\n");
    return 99;
  }
  const std::string text = slurp(steps);
  std::fclose(steps);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    const std::string op = line.substr(0, space);
    std::string arg;
    for (std::size_t i = space == std::string::npos ? line.size() : space + 1; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        arg += line[i];
        continue;
      }
      const char e = line[++i];
      arg += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    }
    if (op == "args-to") {
      std::string all;
      for (int i = 1; i < argc; ++i) all += program::utf8(argv[i]) + "\n";
      if (!write_to(arg, all)) return 98;
    } else if (op == "stdin-to") {
      if (!write_to(arg, slurp(stdin))) return 98;
    } else if (op == "out") {
      put(stdout, arg + "\n");
    } else if (op == "err") {
      put(stderr, arg + "\n");
    } else if (op == "write") {
      put(stdout, arg);
    } else if (op == "grandchild" || op == "grandchild-holding") {
      const bool holding = op == "grandchild-holding";
      std::wstring line = L"\"" + self_path + L"\"";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      if (holding) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
      }
      PROCESS_INFORMATION pi{};
      ::SetEnvironmentVariableW(L"TC_SCRIPTED_SLEEP_MS", L"60000");
      const BOOL started =
          ::CreateProcessW(self, line.data(), nullptr, nullptr, holding, 0, nullptr, nullptr, &si, &pi);
      ::SetEnvironmentVariableW(L"TC_SCRIPTED_SLEEP_MS", nullptr);
      if (!started) return 96;
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      if (!write_to(arg, std::to_string(pi.dwProcessId) + "\n")) return 98;
    } else if (op == "done-on-arg") {
      for (int i = 1; i < argc; ++i)
        if (program::utf8(argv[i]) == arg) return 0;
    } else if (op == "tally") {
      FILE* f = _wfopen(wide(arg).c_str(), L"ab");
      if (!f) return 98;
      std::fputs("x\n", f);
      std::fclose(f);
    } else if (op == "pass-once") {
      if (::GetFileAttributesW(wide(arg).c_str()) != INVALID_FILE_ATTRIBUTES) continue;
      if (!write_to(arg, "")) return 98;
      // A running program can be moved, not written: a copy takes its place.
      const std::wstring moved = self_path + L".moved";
      ::DeleteFileW(moved.c_str());
      if (!::MoveFileW(self, moved.c_str()) || !::CopyFileW(moved.c_str(), self, TRUE)) return 95;
      return 0;
    } else if (op == "hang") {
      ::Sleep(INFINITE);
    } else if (op == "cat") {
      FILE* f = _wfopen(wide(arg).c_str(), L"rb");
      if (!f) return 97;
      put(stdout, slurp(f));
      std::fclose(f);
    } else if (op == "touch") {
      if (!write_to(arg, "")) return 98;
    } else if (op == "sleep-ms") {
      ::Sleep(static_cast<DWORD>(std::strtoul(arg.c_str(), nullptr, 10)));
    } else if (op == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}
