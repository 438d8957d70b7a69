// A scripted runtime for the Windows tests (see support/scripted_runtime.h):
// it runs the steps in the file named like itself plus ".steps", one a line,
// "OP ARG" (line breaks and backslashes in ARG escaped as \n, \r and \\),
// and exits with 0 unless a step says otherwise. Started with
// TC_SCRIPTED_SLEEP_MS set (its own grandchild step) it only sleeps; with
// TC_SCRIPTED_WRITE_MS (an escaped writer) it writes "x" to standard output
// that often until a write fails. The
// steps that start a sleeping process of the tests' own program name it on a
// second line of their ARG.
#include <winsock2.h>

#include "program.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Passing -1 makes the count include the closing null, so the string is made one shorter: "ab"
// gives n = 3 and two characters. Empty text, or a failed conversion, gives an empty string.
std::wstring wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// The flush matters: a reader on a pipe sees the text at once, and a later "killed" step would
// throw away whatever was still buffered.
void put(FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Reads to end of file, so on standard input it blocks until the other side closes its end.
std::string slurp(FILE* f) {
  std::string all;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
  return all;
}

// Replaces whatever the file held. The result only tells whether the file could be opened.
bool write_to(const std::string& path, const std::string& text) {
  FILE* f = _wfopen(wide(path).c_str(), L"wb");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return true;
}

// Starts `program` sleeping 300 s with this process's standard streams (its
// output to NUL for sleeper-stderr and detached-stderr); its pid into `pid_file`.
bool start_sleeper(const std::string& op, const std::string& pid_file, const std::string& program) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE),
         err = ::GetStdHandle(STD_ERROR_HANDLE);
  // A handle passes to the new process only if it is itself inheritable and CreateProcessW is told
  // to inherit; this loop sees to the first half.
  for (HANDLE h : {in, out, err})
    if (h && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  HANDLE nul = INVALID_HANDLE_VALUE;
  if (op == "detached-stderr" || op == "sleeper-stderr") {
    // The TRUE makes the NUL handle inheritable from the start, as it is opened after the loop
    // above has run.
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
  // The two detached kinds get no console and a process group of their own, so a Ctrl+C meant for
  // this process's group does not reach them. The plain sleepers stay in both.
  const DWORD flags = op == "sleeper" || op == "sleeper-stderr" ? 0 : DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
  // A started sleeper has its own inherited copy, so this one can go whether or not the start
  // worked.
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return write_to(pid_file, std::to_string(pi.dwProcessId));
}

// Starts this program again as the writer of an escaped-writer step, with
// this process's standard streams, in a group of its own, out of the Job
// Object where that is allowed; its pid into `pid_file`.
bool start_writer(const std::wstring& self, const std::string& pid_file) {
  STARTUPINFOW si = program::own_streams();
  // The command line does not say what the copy is for. It inherits TC_SCRIPTED_WRITE_MS, set just
  // below and removed after the start, and wmain looks at that before it looks for steps.
  std::wstring line = L"\"" + self + L"\"";
  PROCESS_INFORMATION pi{};
  ::SetEnvironmentVariableW(L"TC_SCRIPTED_WRITE_MS", L"20");
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  BOOL started = ::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
                                  nullptr, nullptr, &si, &pi);
  // Asking to leave a job that does not permit it makes the whole call fail, so the second try
  // starts the writer inside the job instead.
  if (!started) started = ::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(L"TC_SCRIPTED_WRITE_MS", nullptr);
  if (!started) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return write_to(pid_file, std::to_string(pi.dwProcessId));
}

// `bytes` bytes of "x" to `to`.
bool fill(FILE* to, unsigned long long bytes) {
  // One shared block keeps memory use flat however much is asked for: 100000 bytes go out as 65536
  // and then 34464.
  static const std::string chunk(65536, 'x');
  for (; bytes > 0;) {
    const std::size_t n = bytes < chunk.size() ? static_cast<std::size_t>(bytes) : chunk.size();
    if (std::fwrite(chunk.data(), 1, n, to) != n) return false;
    bytes -= n;
  }
  // Bytes still in the buffer can fail only now, so the flush decides the result too.
  return std::fflush(to) == 0;
}

std::string env_text(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  // When the value does not fit, n is the size needed, null included, so it is 4096 or more.
  // Unset, empty and too long all come back as an empty string.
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

// The variables whose names start with one of `prefixes` (comma-separated),
// as a JSON object in the order of their names.
std::string env_json(const std::string& prefixes) {
  std::vector<std::string> names;
  // Empty parts are dropped, because an empty prefix would match every variable: "A,,B" gives "A"
  // and "B". The step to comma + 1 moves past the end after the last part and so ends the loop.
  for (std::size_t at = 0, comma; at <= prefixes.size(); at = comma + 1) {
    comma = prefixes.find(',', at);
    if (comma == std::string::npos) comma = prefixes.size();
    if (comma > at) names.push_back(prefixes.substr(at, comma - at));
  }
  // The map does the sorting, and a name that matches two prefixes still appears once.
  std::map<std::string, std::string> found;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a run of null-terminated entries closed by an empty one.
  for (const wchar_t* entry = block; entry && *entry; entry += std::wcslen(entry) + 1) {
    const std::string text = program::utf8(entry);
    const std::size_t eq = text.find('=', 1);  // "=C:=C:\\x" names a drive's folder
    if (eq == std::string::npos) continue;
    const std::string name = text.substr(0, eq);
    for (const auto& n : names)
      if (name.rfind(n, 0) == 0) found[name] = text.substr(eq + 1);
  }
  if (block) ::FreeEnvironmentStringsW(block);
  std::string out = "{";
  for (const auto& [name, value] : found) {
    // More than the opening brace means a member is already there, so a separator is due.
    if (out.size() > 1) out += ", ";
    out += json_string(name) + ": " + json_string(value);
  }
  return out + "}";
}

// The arguments after the program's own name, as a JSON list.
std::string args_json(int argc, wchar_t** argv) {
  std::string all = "[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) all += ", ";
    all += json_string(program::utf8(argv[i]));
  }
  return all + "]";
}

// Once parse_base has filled it, `path` is either empty or starts with a slash and does not end
// with one, so "/chat/completions" can be put straight after it.
struct Endpoint {
  std::string host, path;
  int port = 80;
};

// "http://HOST[:PORT][/PATH]"; false for any other form.
bool parse_base(const std::string& base, Endpoint& at) {
  // An https address is refused as well, and codewhale_exec relies on that: such an address never
  // counts as loopback.
  if (base.rfind("http://", 0) != 0) return false;
  const std::size_t host_at = 7, slash = base.find('/', host_at);
  const std::string authority = base.substr(host_at, slash == std::string::npos ? std::string::npos : slash - host_at);
  const std::size_t colon = authority.find(':');
  at.host = authority.substr(0, colon);
  at.port = colon == std::string::npos ? 80 : std::atoi(authority.substr(colon + 1).c_str());
  at.path = slash == std::string::npos ? std::string() : base.substr(slash);
  while (!at.path.empty() && at.path.back() == '/') at.path.pop_back();
  return true;
}

// Sends `request` and reads the answer until the endpoint closes (or it
// holds `hang_up_after`); nothing when no connection could be made.
std::optional<std::string> exchange(const Endpoint& at, const std::string& request, const std::string& hang_up_after) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(at.port));
  // No name lookup is done: apart from localhost, the host has to be a numeric IPv4 address.
  addr.sin_addr.s_addr = ::inet_addr(at.host == "localhost" ? "127.0.0.1" : at.host.c_str());
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  // send may take only part of the data, so the loop goes on from what was accepted. A failure
  // midway also returns nothing, as a failed connection does.
  for (std::size_t done = 0; done < request.size();) {
    const int n = ::send(s, request.data() + done, static_cast<int>(request.size() - done), 0);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[65536];
  // Zero means the endpoint closed and a negative value an error; both end the reading, and what
  // has arrived by then is the answer.
  for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
    answer.append(buf, static_cast<std::size_t>(n));
    // The whole answer is searched, not just the newest piece, so a marker split over two reads is
    // still found.
    if (!hang_up_after.empty() && answer.find(hang_up_after) != std::string::npos) break;
  }
  ::closesocket(s);
  return answer;
}

// One call to the model endpoint at OPENAI_BASE_URL ("http://HOST:PORT/PATH"),
// the raw answer printed as a content line; false when it cannot be made.
bool model_call(const std::string& hang_up_after) {
  const std::string key = env_text(L"OPENAI_API_KEY");
  Endpoint at;
  if (!parse_base(env_text(L"OPENAI_BASE_URL"), at)) return false;
  const std::string body = R"({"model": "m", "stream": true, "messages": []})";
  const std::string request = "POST " + at.path + "/chat/completions HTTP/1.1\r\nAuthorization: Bearer " + key +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto answer = exchange(at, request, hang_up_after);
  // Only a missing answer counts as failure. The status line is not looked at, so an HTTP error is
  // printed like any other answer, headers included.
  if (!answer) return false;
  put(stdout, "{\"type\": \"content\", \"content\": " + json_string(*answer) + "}\n");
  return true;
}

// The stream line `fields` (a JSON object's members) with the schema keys.
void stream_line(const std::string& fields) {
  // `fields` comes without the outer braces. Text put into it must go through json_string, which
  // escapes line breaks and so keeps each record on one line.
  put(stdout, "{" + fields + ", \"schema\": \"codewhale.exec-stream\", \"schema_version\": 1}\n");
}

// Writes the records of a failed turn in their order (error, metadata, done) and gives `code` back
// unchanged, so that a caller can return the call itself as the exit code.
int turn_failed(const std::string& message, int code) {
  stream_line("\"type\": \"error\", \"error\": " + json_string(message));
  stream_line("\"type\": \"metadata\", \"meta\": {\"status\": \"failed\", \"error\": " + json_string(message) +
              ", \"session_id\": null}");
  stream_line("\"type\": \"done\"");
  return code;
}

// The text of a TOML basic string as the connector writes them.
std::string toml_text(const std::string& value) {
  std::string out;
  // Starting at 1 and stopping before the last character leaves out the quotes around the value.
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
    } else if (value[i + 1] == 'u' && i + 5 < value.size()) {
      out += static_cast<char>(std::strtol(value.substr(i + 2, 4).c_str(), nullptr, 16));
      i += 5;
    } else {
      out += value[++i];
    }
  }
  return out;
}

std::string hex16(unsigned long long n) {
  std::string out(16, '0');
  // Fills from the right, four bits a digit, and keeps the leading zeros: 255 gives fourteen zeros
  // and "ff". Callers can therefore count on 16 digits.
  for (int i = 15; i >= 0; --i, n >>= 4) out[static_cast<std::size_t>(i)] = "0123456789abcdef"[n & 15];
  return out;
}

// The stream carries this mark in place of the session id, which stands in the session file's
// name. The same id always gives the same mark, so turns of one session can be matched; the
// unsigned products are meant to wrap.
std::string fingerprint(const std::string& id) {
  unsigned long long h = 0xcbf29ce484222325ULL;
  for (unsigned char c : id) h = (h ^ c) * 0x100000001b3ULL;
  h = (h ^ id.size()) * 0x100000001b3ULL;
  return "<redacted:" + hex16(h) + ">";
}

// True for a drive with a slash ("C:\x" or "C:/x") and for a path starting with two backslashes.
// "C:x" and "\x" are not absolute, as they depend on the current drive or folder.
bool is_absolute(const std::string& p) {
  return (p.size() > 2 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.rfind("\\\\", 0) == 0;
}

// One turn of `codewhale ... exec` (see RuntimeScript::codewhale_exec).
int codewhale_exec(const std::string& release, int argc, wchar_t** argv) {
  int major = 0, minor = 0, patch = 0;
  std::sscanf(release.c_str(), "%d.%d.%d", &major, &minor, &patch);
  // The option is known from 0.9.4 on: 0.9.3 refuses it, while 0.9.4, 0.10.0 and 1.0.0 take it. A
  // release text that does not parse counts as 0.0.0 and refuses it.
  const bool has_no_project_config = major > 0 || minor > 9 || (minor == 9 && patch >= 4);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(program::utf8(argv[i]));
  auto usage = [](const std::string& word) {
    put(stderr, "error: unexpected argument '" + word + "' found\n");
    return 2;
  };
  std::string config_path, resume, prompt;
  bool resuming = false, has_prompt = false;
  std::size_t i = 0;
  // Options before "exec". One that takes a value but stands last falls through to the usage
  // error, as an unknown word does.
  for (; i < args.size() && args[i] != "exec"; ++i) {
    if ((args[i] == "--config" || args[i] == "--workspace") && i + 1 < args.size()) {
      if (args[i] == "--config") config_path = args[i + 1];
      ++i;
    } else if (args[i] != "--skip-onboarding" && !(args[i] == "--no-project-config" && has_no_project_config)) {
      return usage(args[i]);
    }
  }
  // Steps past "exec". When that word was missing, i is already at the end, the loop does not run,
  // and the missing prompt is reported below.
  for (++i; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a.empty() || a[0] != '-') {
      // The prompt takes all the remaining words, those that look like options too: `exec --auto
      // fix it --now` gives "fix it --now". A leading "--" is itself skipped, by adding the
      // comparison's 0 or 1 to i.
      for (std::size_t j = i + (a == "--"); j < args.size(); ++j) prompt += (prompt.empty() ? "" : " ") + args[j];
      has_prompt = true;
      break;
    }
    if ((a == "--resume" || a == "--session-id" || a == "--sandbox" || a == "--output-format") && i + 1 < args.size()) {
      if (a == "--resume" || a == "--session-id") resume = args[i + 1], resuming = true;
      ++i;
    } else if (a != "--auto") {
      return usage(a);
    }
  }
  if (!has_prompt) {
    put(stderr, "error: the following required arguments were not provided: <PROMPT>\n");
    return 2;
  }
  std::string home = env_text(L"CODEWHALE_HOME");
  // An unset or relative CODEWHALE_HOME is passed over in favour of a folder under HOME, or under
  // USERPROFILE when HOME is empty.
  if (!is_absolute(home)) {
    home = env_text(L"HOME");
    if (home.empty()) home = env_text(L"USERPROFILE");
    home += "\\.codewhale";
  }
  std::string base_url, model = "default", key_env;
  if (config_path.empty()) config_path = home + "\\config.toml";
  // A config file that cannot be opened is no error; the defaults above then stand.
  if (FILE* f = _wfopen(wide(config_path).c_str(), L"rb")) {
    const std::string text = slurp(f);
    std::fclose(f);
    std::string section;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string row = text.substr(at, end - at);
      at = end + 1;
      if (!row.empty() && row[0] == '[') section = row;
      const std::size_t eq = row.find(" = ");
      // The section is compared as a whole row, and rows without " = " are skipped, so settings of
      // other providers have no effect.
      if (eq == std::string::npos || section != "[providers.openai]") continue;
      const std::string name = row.substr(0, eq), value = toml_text(row.substr(eq + 3));
      if (name == "base_url") base_url = value;
      if (name == "model") model = value;
      if (name == "api_key_env") key_env = value;
    }
  }
  // The first of these that is not empty wins over the config file's address.
  for (const wchar_t* name : {L"CODEWHALE_BASE_URL", L"DEEPSEEK_BASE_URL", L"OPENAI_BASE_URL"}) {
    const std::string value = env_text(name);
    if (value.empty()) continue;
    base_url = value;
    // The file's key belongs to the file's address. With an address from the environment no key is
    // sent, so anything but a loopback address then ends in the failed turn below.
    key_env.clear();
    break;
  }
  if (base_url.empty()) base_url = "https://api.openai.com/v1";
  const std::string key = key_env.empty() ? std::string() : env_text(wide(key_env).c_str());
  Endpoint at;
  // parse_base has to come first, and to run even when there is a key, because it also fills `at`
  // for the request further down.
  const bool loopback = parse_base(base_url, at) && (at.host == "127.0.0.1" || at.host == "localhost");
  if (key.empty() && !loopback)
    return turn_failed("Custom endpoint credentials for openai must be bound explicitly. Ambient provider "
                       "credentials are not sent to " + base_url + ". Add api_key or api_key_env to this provider "
                       "route, or pass --api-key with --base-url.", 1);

  // CreateDirectoryW makes one level at a time, so the home folder has to come before the sessions
  // in it. When a folder exists the call fails, and that is ignored.
  const std::string sessions = home + "\\sessions";
  ::CreateDirectoryW(wide(home).c_str(), nullptr);
  ::CreateDirectoryW(wide(sessions).c_str(), nullptr);
  std::string id;
  if (resuming) {
    WIN32_FIND_DATAW found;
    // The start of an id is enough to resume a session; when several files match, the first one
    // the search yields is taken.
    HANDLE h = ::FindFirstFileW(wide(sessions + "\\" + resume + "*.json").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
      stream_line("\"type\": \"error\", \"error\": " + json_string("could not load session " + resume));
      return 1;
    }
    ::FindClose(h);
    id = program::utf8(found.cFileName);
    // Takes off ".json", which leaves the full id even when only its start was given.
    id.resize(id.size() - 5);
  } else {
    // A new id is the process id in eight hex digits, a dash, and the tick count in sixteen:
    // process 4660 gives "00001234-" and the rest.
    id = hex16(::GetCurrentProcessId()).substr(8) + "-" + hex16(::GetTickCount64());
  }
  const std::string session_file = sessions + "\\" + id + ".json";
  // The session file holds nothing but the number of finished turns; a new session has no file yet
  // and starts from 0.
  int turns = 0;
  if (FILE* f = _wfopen(wide(session_file).c_str(), L"rb")) {
    turns = std::atoi(slurp(f).c_str());
    std::fclose(f);
  }

  const std::string body = "{\"model\": " + json_string(model) +
                           ", \"stream\": false, \"messages\": [{\"role\": \"user\", \"content\": " +
                           json_string(prompt) + "}]}";
  std::string request = "POST " + at.path + "/chat/completions HTTP/1.1\r\nHost: " + at.host + ":" +
                        std::to_string(at.port) + "\r\nContent-Type: application/json\r\n";
  if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // With no marker to stop at, reading lasts until the endpoint closes, which the "Connection:
  // close" header asks it to do.
  auto answer = exchange(at, request, "");
  if (!answer) return turn_failed("error sending request: connection refused", 75);
  // Reads the number after the first space: "HTTP/1.1 200 OK" gives 200. An answer that does not
  // start with "HTTP/" gives 0 and so fails the turn.
  const int status = answer->rfind("HTTP/", 0) == 0 ? std::atoi(answer->c_str() + answer->find(' ') + 1) : 0;
  if (status != 200) return turn_failed("model request failed: HTTP " + std::to_string(status), 1);
  // The count is saved only after a 200, so a failed turn leaves the session as it was. A first
  // turn saves 1 and prints "turn 1"; resuming it prints "turn 2".
  if (!write_to(session_file, std::to_string(++turns))) return 98;
  const std::string ref = json_string(fingerprint(id));
  stream_line("\"type\": \"turn_usage\", \"usage\": {\"input_tokens\": 1, \"output_tokens\": 1}");
  stream_line("\"type\": \"content\", \"content\": \"turn " + std::to_string(turns) + "\"");
  stream_line("\"type\": \"session_capture\", \"content\": " + ref);
  stream_line("\"type\": \"metadata\", \"meta\": {\"status\": \"completed\", \"session_id\": " + ref +
              ", \"termination_reason\": \"completed\"}");
  stream_line("\"type\": \"done\"");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring self_path = program::start();
  const wchar_t* self = self_path.c_str();
  // The two variables must be looked at before the steps: a copy started by a step has the same
  // path, would find the same steps file, and would run all of it again.
  if (const wchar_t* ms = _wgetenv(L"TC_SCRIPTED_SLEEP_MS")) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(ms, nullptr, 10)));
    return 0;
  }
  if (const wchar_t* ms = _wgetenv(L"TC_SCRIPTED_WRITE_MS")) {
    // The flush is checked as well as the write, because a closed pipe shows only when the
    // buffered byte is really sent.
    while (std::fwrite("x", 1, 1, stdout) == 1 && std::fflush(stdout) == 0)
      ::Sleep(static_cast<DWORD>(std::wcstoul(ms, nullptr, 10)));
    return 0;
  }
  FILE* steps = _wfopen((std::wstring(self) + L".steps").c_str(), L"rb");
  if (!steps) {
    put(stderr, "scripted runtime: no steps beside " + program::utf8(self) + "\n");
    return 99;
  }
  // The steps are read whole and the file closed before the first one runs.
  const std::string text = slurp(steps);
  std::fclose(steps);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // A line without a space is all OP, and its ARG is empty.
    const std::size_t space = line.find(' ');
    const std::string op = line.substr(0, space);
    std::string arg;
    for (std::size_t i = space == std::string::npos ? line.size() : space + 1; i < line.size(); ++i) {
      // A backslash at the very end of the line has nothing to escape and is kept as it is.
      if (line[i] != '\\' || i + 1 == line.size()) {
        arg += line[i];
        continue;
      }
      const char e = line[++i];
      // A character other than n or r stands for itself, which is how two backslashes become one.
      arg += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    }
    if (op == "args-to") {
      std::string all;
      for (int i = 1; i < argc; ++i) all += program::utf8(argv[i]) + "\n";
      // A failed step ends the run at once with its own exit code, so the steps after it do not
      // run.
      if (!write_to(arg, all)) return 98;
    } else if (op == "args-json-to") {
      if (!write_to(arg, args_json(argc, argv))) return 98;
    } else if (op == "env-file-to") {
      // ARG is the file to write, a line break, and the name of a variable that holds the path of
      // the file to copy. If the variable is empty or its file cannot be opened, nothing is
      // written and the next step runs.
      const std::size_t nl = arg.find('\n');
      if (nl == std::string::npos) return 98;
      const std::string named = env_text(wide(arg.substr(nl + 1)).c_str());
      if (FILE* f = named.empty() ? nullptr : _wfopen(wide(named).c_str(), L"rb")) {
        const std::string content = slurp(f);
        std::fclose(f);
        if (!write_to(arg.substr(0, nl), content)) return 98;
      }
    } else if (op == "calls-to") {
      // Opened for appending, so the file gathers one line of arguments for each run.
      FILE* f = _wfopen(wide(arg).c_str(), L"ab");
      if (!f) return 98;
      std::fputs((args_json(argc, argv) + "\n").c_str(), f);
      std::fclose(f);
    } else if (op == "answer") {
      const std::size_t nl = arg.find('\n');
      std::string joined;
      for (int i = 1; i < argc; ++i) {
        if (i > 1) joined += ' ';
        joined += program::utf8(argv[i]);
      }
      // The first line of ARG is compared with all the arguments joined by spaces. On a match the
      // rest is printed and the run ends; otherwise the next step is tried, so several of these
      // steps work as a table of answers.
      if (nl != std::string::npos && joined == arg.substr(0, nl)) {
        put(stdout, arg.substr(nl + 1));
        return 0;
      }
    } else if (op == "cwd-to") {
      wchar_t cwd[32768];
      const DWORD n = ::GetCurrentDirectoryW(32768, cwd);
      // A result as large as the buffer or larger is the size needed, not a folder that was read.
      if (n == 0 || n >= 32768 || !write_to(arg, program::utf8(cwd))) return 98;
    } else if (op == "env-to") {
      const std::size_t nl = arg.find('\n');
      if (nl == std::string::npos || !write_to(arg.substr(0, nl), env_json(arg.substr(nl + 1)))) return 98;
    } else if (op == "stdin-to") {
      // This waits until the starter closes standard input.
      if (!write_to(arg, slurp(stdin))) return 98;
    } else if (op == "out") {
      put(stdout, arg + "\n");
    } else if (op == "err") {
      put(stderr, arg + "\n");
    } else if (op == "write") {
      // Unlike "out", this adds no line break, so a test can send part of a line.
      put(stdout, arg);
    } else if (op == "grandchild" || op == "grandchild-holding") {
      // This decides both whether the streams are named and whether handles are inherited; the
      // plain grandchild gets none of this process's handles and cannot keep its pipes open.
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
      // The grandchild gets its copy of the environment in this call. The variable is removed
      // right after it, or processes started by later steps would only sleep too.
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
      // Each run that gets this far adds a line, so the number of lines is the number of such
      // runs.
      FILE* f = _wfopen(wide(arg).c_str(), L"ab");
      if (!f) return 98;
      std::fputs("x\n", f);
      std::fclose(f);
    } else if (op == "pass-once") {
      // The file ARG names marks that an earlier run has passed; from then on the steps after this
      // one are run.
      if (::GetFileAttributesW(wide(arg).c_str()) != INVALID_FILE_ATTRIBUTES) continue;
      if (!write_to(arg, "")) return 98;
      // A running program can be moved, not written: a copy takes its place.
      const std::wstring moved = self_path + L".moved";
      ::DeleteFileW(moved.c_str());
      // MoveFileW fails when its target exists, hence the delete before it. The TRUE makes the
      // copy fail, not overwrite, if something already stands at the old path.
      if (!::MoveFileW(self, moved.c_str()) || !::CopyFileW(moved.c_str(), self, TRUE)) return 95;
      return 0;
    } else if (op == "hang") {
      ::Sleep(INFINITE);
    } else if (op == "fill-out" || op == "fill-err") {
      if (!fill(op == "fill-out" ? stdout : stderr, std::strtoull(arg.c_str(), nullptr, 10))) return 97;
    } else if (op == "escaped-writer") {
      if (!start_writer(self_path, arg)) return 96;
    } else if (op == "cat") {
      FILE* f = _wfopen(wide(arg).c_str(), L"rb");
      if (!f) return 97;
      put(stdout, slurp(f));
      std::fclose(f);
    } else if (op == "touch") {
      if (!write_to(arg, "")) return 98;
    } else if (op == "wait-for") {
      // Waits for at most 2400 naps of 50 ms, about two minutes, and then goes on even if the file
      // never came.
      for (int i = 0; i < 2400 && ::GetFileAttributesW(wide(arg).c_str()) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(50);
    } else if (op == "sleep-ms") {
      ::Sleep(static_cast<DWORD>(std::strtoul(arg.c_str(), nullptr, 10)));
    } else if (op == "exit") {
      return std::atoi(arg.c_str());
    } else if (op == "killed") {
      ::TerminateProcess(::GetCurrentProcess(), 9);
    } else if (op == "version") {
      // Answers only when --version is the first argument; any other run goes on to the next step.
      if (argc > 1 && std::wcscmp(argv[1], L"--version") == 0) {
        put(stdout, arg + "\n");
        return 0;
      }
    } else if (op == "codewhale-exec") {
      // The turn takes over the rest of the run, so steps after this one are not reached.
      return codewhale_exec(arg, argc, argv);
    } else if (op == "model-call") {
      // ARG is the text at which to hang up; when it is empty, the answer is read until the
      // endpoint closes.
      if (!model_call(arg)) return 95;
    } else if (op == "pid-to") {
      if (!write_to(arg, std::to_string(::GetCurrentProcessId()))) return 98;
    } else if (op == "sleeper" || op == "sleeper-stderr" || op == "detached" || op == "detached-stderr") {
      const std::size_t nl = arg.find('\n');
      // The step's own name goes along, since start_sleeper picks the streams and flags by it.
      if (nl == std::string::npos || !start_sleeper(op, arg.substr(0, nl), arg.substr(nl + 1))) return 96;
    }
  }
  return 0;
}
