// Wake-ups and memory of an idle connected connector: the real binary under
// `run` (no tasks, one authorized workspace being watched) against the fake
// workbench on 127.0.0.1.
//
//   build/ci/bench/bench_idle_connector [seconds] [--tls] [--no-workspace] [--journal EVENTS] [--binary PATH]
//
// --binary measures another build of the connector (a baseline) instead.
// Counts the context switches of all the connector's threads over the window
// (each blocking wait that ends is one) and reads its resident memory.
// With --journal, the journal first holds that many acknowledged events (an
// old installation): the connector is started twice, and the time from the
// start to "connector online" is reported for the first start (no companion
// index file yet) and the second (the one measured idle).
// Goals: at most one wake-up per second, under 16 MB resident; online
// within 0.3 s on a journal of 1,000,000 events.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bench_config.h"
#include "common/json.h"
#include "journal_fixture.h"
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

// Reads the child's standard error until "connector online"; the seconds
// since `started`, or a negative number when the line never came. The rest
// of standard error is read and dropped by a thread of its own.
double wait_online(tc::platform::ChildProcess& child, std::chrono::steady_clock::time_point started) {
  tc::platform::PipeEnd err = child.take_stderr();
  std::string seen;
  double online = -1;
  while (online < 0 && std::chrono::steady_clock::now() - started < 120s) {
    char buf[4096];
    auto n = err.read_for(buf, sizeof buf, 100ms);
    if (n && !*n) continue;
    if (!n || **n == 0) break;
    seen.append(buf, **n);
    if (seen.find("connector online") != std::string::npos)
      online = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  std::thread([err = std::move(err)]() mutable {
    char buf[4096];
    for (auto n = err.read(buf, sizeof buf); n && *n > 0; n = err.read(buf, sizeof buf)) {
    }
  }).detach();
  return online;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int seconds = 10;
  bool tls = false, workspace = true;
  std::size_t journal = 0;
  std::string binary = TC_CONNECTOR_BINARY;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) tls = true;
    else if (std::strcmp(argv[i], "--no-workspace") == 0) workspace = false;
    else if (std::strcmp(argv[i], "--journal") == 0 && i + 1 < argc) journal = std::strtoull(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--binary") == 0 && i + 1 < argc) binary = argv[++i];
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
    // Trusted beside the whole system store, as a real machine's connector would load it.
    {
      std::ofstream bundle(dir / "bundle.pem");
      bundle << slurp("/etc/ssl/certs/ca-certificates.crt") << slurp(dir / "ca.pem");
    }
    ca = (dir / "bundle.pem").string();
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

  tc::Json config = tc::bench_connector_config(base, "bench-token");
  if (workspace) {
    fs::path project = dir / "project";
    for (int d = 0; d < 20; ++d)
      for (int f = 0; f < 10; ++f) {
        fs::create_directories(project / ("dir" + std::to_string(d)));
        std::ofstream(project / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt")) << "text\n";
      }
    config["workspaces"].push_back({{"label", "project"}, {"path", project.string()}, {"fingerprint", "sha256:bench"}});
  }
  fs::create_directories(dir / "home");
  std::ofstream(dir / "home" / "config.json") << tc::dump_pretty(config);
  if (journal > 0) {
    auto t = std::chrono::steady_clock::now();
    // Nothing pending: the fake acknowledges nothing, and replays would not be idle.
    tc::build_journal(tc::journal::journal_paths(dir / "home" / "reliability"), journal, 0);
    std::printf("journal: %zu acknowledged events (%.0f MB), built in %.1f s\n", journal,
                fs::file_size(dir / "home" / "reliability" / "events.jsonl") / 1e6,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }

  tc::platform::SpawnOptions conn;
  conn.argv = {binary, "--config", (dir / "home" / "config.json").string(), "run"};
  conn.inherit_env = false;
  conn.env_set = {{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}};
  if (tls) conn.env_set["SSL_CERT_FILE"] = ca;
  conn.stdout_mode = tc::platform::StdioMode::Null;
  conn.stderr_mode = tc::platform::StdioMode::Pipe;
  auto start = [&](const char* which) -> std::optional<tc::platform::ChildProcess> {
    auto started = std::chrono::steady_clock::now();
    auto child = tc::platform::spawn_process(conn);
    if (!child) {
      std::fprintf(stderr, "cannot start the connector: %s\n", child.error().full().c_str());
      return std::nullopt;
    }
    double online = wait_online(*child, started);
    if (online < 0) {
      std::fprintf(stderr, "the connector did not come online\n");
      child->kill_group();
      return std::nullopt;
    }
    if (journal > 0)
      std::printf("%s: \"connector online\" %.3f s after the start (goal: < 0.3 s on 1,000,000 events)\n", which,
                  online);
    return std::move(*child);
  };
  if (journal > 0) {
    auto first = start("first start, no companion index file");
    if (!first) {
      fake->kill_group();
      return 1;
    }
    std::this_thread::sleep_for(2s);  // the companion index file is written after the first read
    first->kill_group();
    (void)first->wait();
  }
  auto child = start(journal > 0 ? "second start" : "start");
  if (!child) {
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
  // Most resident pages are shared libraries; the proportional share and the
  // process's own (anonymous) memory tell the rest.
  std::string rollup = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long pss_kb = status_field(rollup, "Pss");
  long anon_kb = status_field(rollup, "Anonymous");

  std::printf("idle connector over %s, %s, journal of %zu events, %d s:\n", tls ? "wss" : "ws",
              workspace ? "one workspace watched" : "no workspace", journal, seconds);
  std::printf("  wake-ups: %.2f/s (goal: <= 1/s; %ld context switches, %ld threads)\n",
              static_cast<double>(after - before) / seconds, after - before, threads);
  std::printf("  resident: %.1f MB (goal: < 16 MB; peak %.1f MB, proportional %.1f MB, own %.1f MB)\n",
              rss_kb / 1024.0, hwm_kb / 1024.0, pss_kb / 1024.0, anon_kb / 1024.0);

  child->kill_group();
  (void)child->wait();
  fake->kill_group();
  (void)fake->wait();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
