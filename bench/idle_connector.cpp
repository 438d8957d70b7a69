// Wake-ups and memory of an idle connected connector: the real binary under
// `run` (no tasks, no workspaces) against the fake workbench on 127.0.0.1.
//
//   build/ci/bench/bench_idle_connector [seconds] [--tls]
//
// Counts the context switches of all the connector's threads over the window
// (each blocking wait that ends is one) and reads its resident memory.
// Goals: about one wake-up per second at most, under 15 MB resident.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long status_field(const std::string& status, const std::string& name) {
  auto pos = status.find(name + ":");
  if (pos == std::string::npos) return -1;
  return std::atol(status.c_str() + pos + name.size() + 1);
}

// Voluntary plus involuntary switches over every thread of the process.
long context_switches(pid_t pid) {
  long total = 0;
  fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (auto& t : fs::directory_iterator(tasks, ec)) {
    std::string s = slurp(t.path() / "status");
    total += status_field(s, "voluntary_ctxt_switches") + status_field(s, "nonvoluntary_ctxt_switches");
  }
  return total;
}

bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int seconds = 10;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) tls = true;
    else seconds = std::atoi(argv[i]);
  }
  char tmpl[] = "/tmp/tc-idle-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::string src = TC_SOURCE_DIR;
  std::ofstream(dir / "script.json") << R"({"websocket": {"replies": {"journal.sync": [{"type": "journal.sync.result"}]}}})";

  std::string ca;
  std::vector<std::string> tls_args;
  if (tls) {
    auto run = [&](std::vector<std::string> a) {
      tc::platform::SpawnOptions o;
      o.argv = std::move(a);
      o.cwd = dir.string();
      auto r = tc::platform::run_captured(o);
      if (!r || !r->status.success()) {
        std::fprintf(stderr, "openssl failed\n");
        std::exit(1);
      }
    };
    std::ofstream(dir / "srv.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=bench CA"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1"});
    run({"openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "srv.pem", "-days", "2", "-extfile", "srv.ext"});
    ca = (dir / "ca.pem").string();
    tls_args = {"--tls-cert", (dir / "srv.pem").string(), "--tls-key", (dir / "srv.key").string()};
  }

  tc::platform::SpawnOptions server;
  server.argv = {"python3", src + "/tests/fake/workbench.py", "--script", (dir / "script.json").string(),
                 "--record", (dir / "requests.jsonl").string(), "--port-file", (dir / "port").string()};
  server.argv.insert(server.argv.end(), tls_args.begin(), tls_args.end());
  server.stdout_mode = tc::platform::StdioMode::Null;
  server.stderr_mode = tc::platform::StdioMode::Inherit;
  auto fake = tc::platform::spawn_process(server);
  if (!fake || !wait_for([&] { return fs::exists(dir / "port"); }, 20s)) {
    std::fprintf(stderr, "the fake workbench did not start\n");
    return 1;
  }
  std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + slurp(dir / "port");

  tc::Json config = {{"server_url", base},
                     {"device_id", "bench-device"},
                     {"device_label", "bench"},
                     {"token", "bench-token"},
                     {"workspaces", tc::Json::array()},
                     {"runtime_model", nullptr},
                     {"runtime",
                      {{"provider", "deepseek-tui"},
                       {"command", nullptr},
                       {"args", tc::Json::array()},
                       {"env", tc::Json::object()},
                       {"mode", "exec"},
                       {"permission", "full-access"}}}};
  fs::create_directories(dir / "home");
  std::ofstream(dir / "home" / "config.json") << tc::dump_pretty(config);

  tc::platform::SpawnOptions conn;
  conn.argv = {TC_CONNECTOR_BINARY, "--config", (dir / "home" / "config.json").string(), "run"};
  conn.inherit_env = false;
  conn.env_set = {{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}};
  if (tls) conn.env_set["SSL_CERT_FILE"] = ca;
  conn.stdout_mode = tc::platform::StdioMode::Null;
  conn.stderr_mode = tc::platform::StdioMode::Null;
  auto child = tc::platform::spawn_process(conn);
  if (!child) {
    std::fprintf(stderr, "cannot start the connector: %s\n", child.error().full().c_str());
    return 1;
  }
  bool online = wait_for([&] { return slurp(dir / "ws-events.jsonl").find("journal.sync") != std::string::npos; }, 30s);
  if (!online) {
    std::fprintf(stderr, "the connector did not come online\n");
    child->kill_group();
    fake->kill_group();
    return 1;
  }
  std::this_thread::sleep_for(3s);  // past the start-up work
  pid_t pid = child->pid();
  long before = context_switches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long after = context_switches(pid);
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  long rss_kb = status_field(status, "VmRSS");
  long hwm_kb = status_field(status, "VmHWM");
  long threads = status_field(status, "Threads");

  std::printf("idle connector over %s, %d s: %.2f wake-ups/s (%ld context switches, %ld threads), "
              "resident %.1f MB (peak %.1f MB)\n",
              tls ? "wss" : "ws", seconds, static_cast<double>(after - before) / seconds, after - before, threads,
              rss_kb / 1024.0, hwm_kb / 1024.0);

  child->kill_group();
  (void)child->wait();
  fake->kill_group();
  (void)fake->wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
