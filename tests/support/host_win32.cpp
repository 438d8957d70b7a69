/*
 * Lets a Windows test program under Wine use Linux programs by way of a runner reached over a
 * loopback TCP connection. Each request is one line of JSON on a connection of its own, and
 * answers come back as lines. run_on_host waits for a single answer with the exit code, while
 * HostProcess keeps its connection open, because closing it is what ends the program. Paths are
 * translated through functions that Wine adds to kernel32. The remaining helpers use the Windows
 * API directly, for the certificate store, ports and processes.
 */
#include "support/host.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/json.h"
#include "platform/network.h"
#include "support/harness.h"

namespace tc::test {
namespace {

// Called before the first socket of each path that opens one, because Winsock calls fail until the
// library is started.
void start_winsock() {
  if (!platform::start_networking()) throw std::runtime_error("WSAStartup failed");
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset and gives the fallback.
  return v && *v ? v : fallback;
}

// A connection to tests/fake/host_runner.py, whose port scripts/test.sh exports.
SOCKET connect_runner() {
  start_winsock();
  const char* port = std::getenv("TC_HOST_RUNNER_PORT");
  if (!port || !*port)
    throw std::runtime_error("TC_HOST_RUNNER_PORT is not set: run the Windows tests through scripts/test.sh windows");
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    throw std::runtime_error("cannot reach the host runner on port " + std::string(port));
  }
  return s;
}

void send_all(SOCKET s, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, so the loop goes on from the first byte not yet sent.
    int n = send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
    if (n <= 0) throw std::runtime_error("the host runner went away");
    done += static_cast<std::size_t>(n);
  }
}

// One line of the runner's answer; false at the end of the connection.
bool read_line(SOCKET s, std::string& buffer, std::string& line) {
  for (;;) {
    // Bytes after the line feed stay in `buffer` for the next call: with "a\nb" received, `line`
    // becomes "a" and "b" is kept. The caller must therefore pass the same buffer for the whole
    // life of a connection.
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    char chunk[4096];
    int n = recv(s, chunk, sizeof chunk, 0);
    // An error counts as the end too; an unfinished line stays in `buffer` and is not handed out.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Builds for example {"argv":["ls"],"wait":true,"cwd":"/tmp"}. The folder is sent in its Linux
// spelling, since the runner cannot use a Windows path; a null `cwd` leaves the key out.
Json request(const std::vector<std::string>& argv, const std::filesystem::path* cwd, bool wait) {
  Json r = {{"argv", argv}, {"wait", wait}};
  if (cwd) r["cwd"] = host_path(*cwd);
  return r;
}

// The authorities trust_test_ca put into the current user's Root store.
// They stay: taking one out while another test program reads the store
// makes that program's checks fail under Wine (cmake/wine-prefix.sh up
// empties the store before a run).
class TrustedRoots {
 public:
  void add(const std::filesystem::path& ca_file) {
    std::lock_guard lock(mutex_);
    // A file named before in this process is not imported again; the lock covers both the set and
    // the import, so threads cannot add at the same time.
    if (!files_.insert(ca_file.wstring()).second) return;
    const std::string pem = read_file(ca_file);
    DWORD size = 0;
    // The first call has no output buffer and only reports the decoded size; the second one below
    // fills a string of that size.
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
      throw std::runtime_error("no certificate in " + ca_file.string());
    std::string der(size, '\0');
    CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) throw std::runtime_error("cannot open the current user's Root store");
    PCCERT_CONTEXT added = nullptr;
    // REPLACE_EXISTING lets the add succeed when the same certificate is still in the store from
    // another test program.
    const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     size, CERT_STORE_ADD_REPLACE_EXISTING, &added);
    // The add hands back a context that the caller owns, so it is released here; the certificate
    // itself stays in the store.
    if (ok) CertFreeCertificateContext(added);
    // Closed before the check below, so that the store handle is released on failure as well.
    CertCloseStore(store, 0);
    if (!ok) throw std::runtime_error("cannot add " + ca_file.string() + " to the Root store");
  }

 private:
  std::mutex mutex_;
  std::set<std::wstring> files_;
};

}  // namespace

std::map<std::string, std::string> trust_test_ca(const std::filesystem::path& ca_file) {
  // One instance for the whole process, so that repeated calls share the set of files already
  // added.
  static TrustedRoots roots;
  roots.add(ca_file);
  // Trust comes from the store, so there is nothing to hand back.
  return {};
}

std::string tls_loopback_host() { return "localhost"; }

std::optional<long> children_peak_kib() { return std::nullopt; }

// Winsock has its own error numbers: this is 10061, not the C runtime's ECONNREFUSED.
unsigned long connection_refused_code() { return WSAECONNREFUSED; }

void kill_at_once(std::uint32_t pid) {
  // A process that cannot be opened, such as one already gone, is passed over silently. Otherwise
  // 9 becomes its exit code.
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(h, 9);
    CloseHandle(h);
  }
}

std::map<std::string, std::string> base_child_env(const std::filesystem::path& home) {
  // The system folder is taken from the test's own environment, so that a child finds its DLLs and
  // cmd.exe even when Windows is not in C:\windows.
  const std::string root = env_or("SystemRoot", "C:\\windows");
  return {{"USERPROFILE", home.string()},
          {"SystemRoot", root},
          {"windir", root},
          {"ComSpec", root + "\\system32\\cmd.exe"},
          {"PATH", path_with(root + "\\system32") + ";" + root},
          {"TEMP", env_or("TEMP", root + "\\Temp")},
          {"TMP", env_or("TMP", root + "\\Temp")}};
}

std::string path_with(const std::filesystem::path& first) {
  const std::string root = env_or("SystemRoot", "C:\\windows");
  // With `first` C:\t and the fallback root this gives C:\t;C:\windows\system32;C:\windows.
  return first.string() + ";" + root + "\\system32;" + root;
}

// Windows has no execute permission bit to set as chmod does, so nothing is done.
void make_executable(const std::filesystem::path&) {}

int closed_local_port() {
  start_winsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closesocket(s);
    throw std::runtime_error("bind failed");
  }
  // listen was never called, so the port has taken no connections; closing the socket gives it up.
  closesocket(s);
  return ntohs(addr.sin_port);
}

std::string host_path(const std::filesystem::path& path) {
  // Wine's own export: the Unix file name behind a Windows path.
  using ToUnix = char*(CDECL*)(const wchar_t*);
  // Looked up at run time and only once, because the function exists in Wine's kernel32 alone; on
  // real Windows the pointer is null and the call throws.
  static const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) throw std::runtime_error("not running under Wine: no Linux host to name files for");
  // Made absolute first, so that the result does not depend on a current folder, which the Linux
  // side does not share.
  std::wstring full = std::filesystem::absolute(path).wstring();
  char* unix_name = to_unix(full.c_str());
  if (!unix_name) throw std::runtime_error("no Unix name for " + path.string());
  std::string out = unix_name;
  // Wine allocates the name on the process heap and leaves it to the caller, so it has to go back
  // through HeapFree, not free.
  HeapFree(GetProcessHeap(), 0, unix_name);
  return out;
}

std::filesystem::path from_host_path(const std::string& host_name) {
  using ToDos = wchar_t*(CDECL*)(const char*);
  // The counterpart of the lookup in host_path, with the same run-time check for Wine.
  static const auto to_dos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!to_dos) throw std::runtime_error("not running under Wine: no Linux host to take file names from");
  wchar_t* dos_name = to_dos(host_name.c_str());
  if (!dos_name) throw std::runtime_error("no Windows name for " + host_name);
  std::filesystem::path out = dos_name;
  HeapFree(GetProcessHeap(), 0, dos_name);
  return out;
}

HostRun run_on_host(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  SOCKET s = connect_runner();
  send_all(s, dump_compact(request(argv, &cwd, true)) + "\n");
  std::string buffer, line;
  HostRun out;
  // If the connection ends early or the line is not JSON, `out` keeps its defaults: exit code -1
  // and no error text.
  if (read_line(s, buffer, line)) {
    auto answer = parse_json(line);
    if (answer) {
      out.exit_code = answer->value("exit", -1);
      out.stderr_text = answer->value("stderr", "");
    }
  }
  closesocket(s);
  return out;
}

struct HostProcess::State {
  // The open connection stands for the program's life, so it must stay open as long as the object
  // does.
  SOCKET socket = INVALID_SOCKET;
  std::string buffer;
};

HostProcess::HostProcess(const std::vector<std::string>& argv) : state_(std::make_unique<State>()) {
  state_->socket = connect_runner();
  send_all(state_->socket, dump_compact(request(argv, nullptr, false)) + "\n");
  std::string line;
  // Success is recognized by a "pid" key in the first line. Any other line is taken as the reason
  // for the failure and put into the exception. The socket is closed by hand, since the destructor
  // does not run for an object whose constructor threw.
  if (!read_line(state_->socket, state_->buffer, line) || line.find("\"pid\"") == std::string::npos) {
    closesocket(state_->socket);
    throw std::runtime_error("cannot start " + argv.front() + " on the host: " + line);
  }
}

// Closing the connection makes the runner end the program's process group.
HostProcess::~HostProcess() { closesocket(state_->socket); }

bool HostProcess::running(std::string& why) {
  u_long pending = 0;
  // Asks how many bytes are waiting, because a plain recv would block for as long as the program
  // has nothing to report.
  if (ioctlsocket(state_->socket, FIONREAD, &pending) != 0) {
    why = "the host runner went away";
    return false;
  }
  if (pending == 0) return true;
  std::string line;
  // Whatever the runner sends after the pid line is taken as news of the end, and the line goes to
  // the caller word for word.
  why = read_line(state_->socket, state_->buffer, line) ? line : "the host runner went away";
  return false;
}

}  // namespace tc::test
