// The cost of a task.start as the commands history grows, through the real
// binary: `run` against a fake workbench in this process, one task after
// another (each a new command, its runtime the C stand-in printing one
// line), every event and command acknowledgement acknowledged, the next
// task.start sent once the previous command completed. The history is
// "commands.jsonl" as the connector writes it, written before the start:
// empty, or HISTORY finished commands (about a year of a person's use).
//
//   build/release/bench/bench_command_history [--baseline BINARY] [--tasks N] [--history N]
//
// For each binary and history: the connector's CPU per task (its own
// process, not the runtime's) over the tasks after the first 20, and its
// resident memory every 500 tasks. With --baseline the same runs first on
// that binary (today's code built elsewhere).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_config.h"
#include "bench_proc.h"
#include "bench_spawn.h"
#include "bench_workbench.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr long kWarmUp = 20;
constexpr long kMemoryStep = 500;

// How far the workbench's side has got: commands completed so far.
struct Progress {
  std::mutex mutex;
  std::condition_variable moved;
  long completed = 0;
  bool failed = false;  // a task failed: the figures would not be those of a start
};

std::string start_message(long n) {
  return R"({"type":"task.start","task_id":)" + std::to_string(n) + R"(,"connector_command_id":"bench-)" +
         std::to_string(n) + R"(","workspace_fingerprint":"sha256:bench","prompt":"one line"})";
}

// Answers journal.sync and starts task 1; acknowledges everything; starts
// task n+1 once task n completed, up to `tasks`.
FakeServer::OnText history_workbench(Progress& progress, long tasks) {
  return [&progress, tasks](const WsText& frame, WsLink& link) {
    std::string_view text = frame.text;
    if (text.starts_with("{\"type\":\"journal.sync\"")) {
      link.text(R"({"type":"journal.sync.result","command_gc":[],"event_gc":[]})");
      link.text(start_message(1));
    } else if (text.starts_with("{\"type\":\"task.event\"")) {
      link.text(R"({"type":"task.event.ack","event_id":")" + text_member(text, "event_id") + "\"}");
    } else if (text.starts_with("{\"type\":\"task.command.ack\"")) {
      link.text(R"({"type":"task.command.ack.ack","ack_id":")" + text_member(text, "ack_id") + "\"}");
      if (text_member(text, "status") != "completed") {
        std::lock_guard lock(progress.mutex);
        if (text_member(text, "status") == "failed") progress.failed = true;
        return;
      }
      long next = 0;
      {
        std::lock_guard lock(progress.mutex);
        next = ++progress.completed + 1;
      }
      progress.moved.notify_all();
      if (next <= tasks) link.text(start_message(next));
    }
  };
}

// `commands` finished commands, two lines each, as the connector writes them.
void write_history(const fs::path& path, long commands) {
  std::ofstream out(path, std::ios::binary);
  for (long i = 0; i < commands; ++i) {
    const std::string id = "0b8e7c1e-6c1f-4d55-9a3a-" + std::to_string(100000000000 + i);
    for (const char* status : {"running", "completed"})
      out << R"({"connector_command_id":")" << id << R"(","task_id":)" << 500000 + i << R"(,"status":")" << status
          << R"(","at":"2026-03-14T09:26:53.589793238+00:00"})" << '\n';
  }
}

struct Figures {
  std::string stopped;  // why it ended early
  long tasks = 0;
  double cpu_ms_per_task = 0;
  std::vector<long> rss_kb;  // before the first task, then every kMemoryStep tasks
  double history_mb = 0;
};

Figures run(const std::string& binary, long history, long tasks) {
  char tmpl[] = "/tmp/tc-history-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  Progress progress;
  FakeServer server(history_workbench(progress, tasks));
  fs::create_directories(dir / "home" / "reliability");
  fs::create_directories(dir / "project");
  const fs::path commands = dir / "home" / "reliability" / "commands.jsonl";
  write_history(commands, history);
  Figures f;
  f.history_mb = static_cast<double>(fs::file_size(commands)) / 1e6;
  tc::Json config = tc::bench_connector_config(
      "http://127.0.0.1:" + std::to_string(server.port()), "bench-token",
      tc::Json::array({{{"label", "project"}, {"path", (dir / "project").string()}, {"fingerprint", "sha256:bench"}}}));
  config["runtime"]["command"] = TC_STAND_IN_RUNTIME;
  std::ofstream(dir / "home" / "config.json") << tc::dump_pretty(config);
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin", "TC_BENCH_LINES=1"};
  const pid_t pid = bench_spawn({binary, "--config", (dir / "home" / "config.json").string(), "run", "--once"}, env,
                                dir / "stdout.txt", dir / "stderr.txt");
  if (pid < 0) throw std::runtime_error("cannot start " + binary);
  auto rss = [&] { return field(slurp("/proc/" + std::to_string(pid) + "/status"), "VmRSS:"); };

  double cpu0 = 0;
  long done = 0;
  for (;;) {
    {
      std::unique_lock lock(progress.mutex);
      // A task that takes this long has hung.
      if (!progress.moved.wait_for(lock, 60s, [&] { return progress.completed > done || progress.failed; })) {
        f.stopped = "no task ended for 60 s";
        break;
      }
      if (progress.failed) {
        f.stopped = "a task failed";
        break;
      }
      done = progress.completed;
    }
    if (done == 1) f.rss_kb.push_back(rss());
    if (done == kWarmUp) cpu0 = cpu_seconds(pid);
    if (done % kMemoryStep == 0) f.rss_kb.push_back(rss());
    if (done >= tasks) break;
  }
  f.tasks = done;
  if (done > kWarmUp) f.cpu_ms_per_task = (cpu_seconds(pid) - cpu0) * 1e3 / static_cast<double>(done - kWarmUp);
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (std::getenv("TC_BENCH_KEEP")) {
    std::fprintf(stderr, "kept %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return f;
}

void report(const std::string& name, long history, const Figures& f) {
  std::printf("%-10s history %6ld commands (%5.1f MB): %5ld tasks, %6.2f ms CPU per task, resident MB", name.c_str(),
              history, f.history_mb, f.tasks, f.cpu_ms_per_task);
  for (long kb : f.rss_kb) std::printf(" %.1f", static_cast<double>(kb) / 1024.0);
  if (!f.stopped.empty()) std::printf(" (%s)", f.stopped.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> baseline;
  long tasks = 3000, history = 30000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--baseline") baseline = argv[i + 1];
    else if (a == "--tasks") tasks = std::atol(argv[i + 1]);
    else if (a == "--history") history = std::atol(argv[i + 1]);
  }
  std::vector<std::pair<std::string, std::string>> binaries;
  if (baseline) binaries.push_back({"baseline", *baseline});
  binaries.push_back({"this build", TC_CONNECTOR_BINARY});
  for (const auto& [name, binary] : binaries)
    for (long h : {0L, history}) report(name, h, run(binary, h, tasks));
  return 0;
}
