// A runtime that writes without bound, through the real binary: `run --once`
// against a fake workbench in this process, one task.start whose runtime is
// the C stand-in (bench/stand_in_runtime.c), and the connector's resident
// memory: idle (online, before the task), at its peak (VmHWM) once the
// task is closed, and the peak above idle, beside the goal of 64 MB.
//
//   build/ci/bench/bench_runtime_output [--baseline BINARY] [--connector BINARY] [--only stderr|line] [--mib N]
//
// Scenarios, each on a fresh connector and journal:
//   stderr   2 GiB of standard error, then exit code 1 (the task fails)
//   line     one standard-output line of 1 GiB, no line feed, then exit 0
// With --baseline the same scenarios run first on that binary (today's code
// built elsewhere). A connector above 2.5 GB resident is stopped there, so
// that a build that holds the stream whole cannot take the machine down.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_config.h"
#include "bench_spawn.h"
#include "bench_workbench.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr long kStopAboveKb = 2560L * 1024;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long status_kb(pid_t pid, const std::string& name) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
  auto pos = s.find(name);
  return pos == std::string::npos ? -1 : std::atol(s.c_str() + pos + name.size());
}

struct Scenario {
  std::string name;
  std::string variable;  // what the stand-in writes: TC_BENCH_STDERR_BYTES or TC_BENCH_LINE_BYTES
  long long bytes;
};

struct Figures {
  std::string outcome;  // the command's closing status, or why it was stopped
  double seconds = 0;   // task.start to the closing acknowledgement
  long idle_kb = 0, peak_kb = 0;
};

// The workbench: answers journal.sync, acknowledges every event and
// command acknowledgement, and notes the closing status.
struct Workbench {
  std::atomic<bool> synced{false};
  std::mutex mutex;
  std::string closing;
  FakeServer server{[this](const WsText& frame, WsLink& link) { on_text(frame, link); }, 4096};

  void on_text(const WsText& frame, WsLink& link) {
    std::string_view text = frame.text;
    if (text.starts_with("{\"type\":\"journal.sync\"")) {
      link.text(R"({"type":"journal.sync.result","command_gc":[],"event_gc":[]})");
      synced = true;
    } else if (text.starts_with("{\"type\":\"task.event\"")) {
      link.text(R"({"type":"task.event.ack","event_id":")" + text_member(text, "event_id") + R"(","task_id":7})");
    } else if (text.starts_with("{\"type\":\"task.command.ack\"")) {
      std::string status = text_member(text, "status");
      if (status != "running") {
        std::lock_guard lock(mutex);
        closing = status;
      }
      link.text(R"({"type":"task.command.ack.ack","ack_id":")" + text_member(text, "ack_id") + "\"}");
    }
  }
  std::string closed() {
    std::lock_guard lock(mutex);
    return closing;
  }
};

Figures run_connector(const std::string& binary, const Scenario& sc) {
  char tmpl[] = "/tmp/tc-output-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  Workbench bench;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "project");
  tc::Json config = tc::bench_connector_config(
      "http://127.0.0.1:" + std::to_string(bench.server.port()), "bench-token",
      tc::Json::array({{{"label", "project"}, {"path", (dir / "project").string()}, {"fingerprint", "sha256:bench"}}}));
  config["runtime"]["command"] = TC_STAND_IN_RUNTIME;
  std::ofstream(dir / "home" / "config.json") << tc::dump_pretty(config);
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                                  sc.variable + "=" + std::to_string(sc.bytes)};
  const pid_t pid = bench_spawn({binary, "--config", (dir / "home" / "config.json").string(), "run", "--once"}, env,
                                dir / "stdout.txt", dir / "stderr.txt");
  Figures f;
  if (pid < 0) {
    f.outcome = "cannot start " + binary;
    return f;
  }
  const auto online_by = std::chrono::steady_clock::now() + 30s;
  while (!bench.synced && std::chrono::steady_clock::now() < online_by) std::this_thread::sleep_for(20ms);
  // Settled after its first synchronisation: the idle connector.
  std::this_thread::sleep_for(1s);
  f.idle_kb = status_kb(pid, "VmRSS:");
  const auto started = std::chrono::steady_clock::now();
  if (auto link = bench.server.link())
    link->text(R"({"type":"task.start","task_id":7,"connector_command_id":"bench-cmd",)"
               R"("workspace_fingerprint":"sha256:bench","prompt":"write"})");
  const auto deadline = started + 300s;
  for (;;) {
    std::this_thread::sleep_for(20ms);
    const long rss = status_kb(pid, "VmRSS:");
    f.peak_kb = std::max({f.peak_kb, status_kb(pid, "VmHWM:"), rss});
    if (!bench.closed().empty()) {
      f.outcome = "closed " + bench.closed();
      break;
    }
    if (rss < 0) {
      f.outcome = "the connector ended without closing the task";
      break;
    }
    if (rss > kStopAboveKb) {
      f.outcome = "stopped above 2.5 GB resident";
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      f.outcome = "stopped after 300 s";
      break;
    }
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  bench_clean_up(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string binary = TC_CONNECTOR_BINARY;
  std::optional<std::string> baseline, only;
  long long mib = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--baseline" && i + 1 < argc) baseline = argv[++i];
    else if (a == "--connector" && i + 1 < argc) binary = argv[++i];
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--mib" && i + 1 < argc) mib = std::atoll(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--baseline BINARY] [--connector BINARY] [--only stderr|line] [--mib N]\n",
                   argv[0]);
      return 2;
    }
  }
  const long long size = (mib > 0 ? mib : 0) << 20;
  const std::vector<Scenario> scenarios = {
      {"stderr", "TC_BENCH_STDERR_BYTES", size ? size : 2LL << 30},
      {"line", "TC_BENCH_LINE_BYTES", size ? size : 1LL << 30},
  };
  std::vector<std::pair<std::string, std::string>> binaries;
  if (baseline) binaries.push_back({"baseline", *baseline});
  binaries.push_back({"this build", binary});
  bool met = true;
  for (const auto& sc : scenarios) {
    if (only && *only != sc.name) continue;
    for (const auto& [label, path] : binaries) {
      Figures f = run_connector(path, sc);
      const double idle = static_cast<double>(f.idle_kb) / 1024.0, peak = static_cast<double>(f.peak_kb) / 1024.0;
      const bool ok = f.outcome.starts_with("closed") && peak - idle < 64.0;
      std::printf("%s (%lld MiB), %s: %s after %.1f s; idle %.1f MB, peak %.1f MB, %.1f MB above idle (goal < 64 MB): %s\n",
                  sc.name.c_str(), sc.bytes >> 20, label.c_str(), f.outcome.c_str(), f.seconds, idle, peak, peak - idle,
                  ok ? "met" : "MISSED");
      std::fflush(stdout);
      if (label == "this build") met = met && ok;
    }
  }
  return met ? 0 : 1;
}
