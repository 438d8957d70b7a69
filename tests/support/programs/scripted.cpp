// A scripted runtime for the Windows tests (see support/scripted_runtime.h):
// it runs the steps in the file named like itself plus ".steps", one a line,
// "OP ARG" (line breaks and backslashes in ARG escaped as \n, \r and \\),
// and exits with 0 unless a step says otherwise. Started with
// TC_SCRIPTED_SLEEP_MS set (its own grandchild step) it only sleeps. The
// steps that start a sleeping process of the tests' own program name it on a
// second line of their ARG.
#include <winsock2.h>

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

// Starts `program` sleeping 300 s with this process's standard streams (its
// output to NUL for detached-stderr); its pid into `pid_file`.
bool start_sleeper(const std::string& op, const std::string& pid_file, const std::string& program) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE),
         err = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {in, out, err})
    if (h && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  HANDLE nul = INVALID_HANDLE_VALUE;
  if (op == "detached-stderr") {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    out = nul;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  const std::wstring exe = wide(program);
  std::wstring line = L"\"" + exe + L"\" sleep 300";
  const DWORD flags = op == "sleeper" ? 0 : DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return write_to(pid_file, std::to_string(pi.dwProcessId));
}

std::string env_text(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? program::utf8(buf) : std::string();
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One call to the model endpoint at OPENAI_BASE_URL ("http://HOST:PORT/PATH"),
// the raw answer printed as a content line; false when it cannot be made.
bool model_call(const std::string& hang_up_after) {
  const std::string base = env_text(L"OPENAI_BASE_URL"), key = env_text(L"OPENAI_API_KEY");
  if (base.rfind("http://", 0) != 0) return false;
  const std::size_t host_at = 7, slash = base.find('/', host_at), colon = base.find(':', host_at);
  if (colon == std::string::npos || (slash != std::string::npos && colon > slash)) return false;
  const std::string host = base.substr(host_at, colon - host_at);
  const int port = std::atoi(base.substr(colon + 1).c_str());
  const std::string path = slash == std::string::npos ? std::string() : base.substr(slash);
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = ::inet_addr(host == "localhost" ? "127.0.0.1" : host.c_str());
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string body = R"({"model": "m", "stream": true, "messages": []})";
  const std::string request = "POST " + path + "/chat/completions HTTP/1.1\r\nAuthorization: Bearer " + key +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t done = 0; done < request.size();) {
    const int n = ::send(s, request.data() + done, static_cast<int>(request.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<std::size_t>(n));
    if (!hang_up_after.empty() && answer.find(hang_up_after) != std::string::npos) break;
  }
  ::closesocket(s);
  put(stdout, "{\"type\": \"content\", \"content\": " + json_string(answer) + "}\n");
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
    } else if (op == "model-call") {
      if (!model_call(arg)) return 95;
    } else if (op == "pid-to") {
      if (!write_to(arg, std::to_string(::GetCurrentProcessId()))) return 98;
    } else if (op == "sleeper" || op == "detached" || op == "detached-stderr") {
      const std::size_t nl = arg.find('\n');
      if (nl == std::string::npos || !start_sleeper(op, arg.substr(0, nl), arg.substr(nl + 1))) return 96;
    }
  }
  return 0;
}
