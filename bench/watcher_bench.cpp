// The workspace watcher under a burst: 10,000 files written at once must
// arrive as notices of at most 200 entries, the first within about a
// second of the last write, and the watcher must be idle afterwards.
//
//   cmake --build --preset ci --target benchmarks && build/ci/bench/bench_watcher_bench
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "workspace/watcher.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// User plus system time of the whole process, all threads included, so the caller has to stay idle
// while it measures the watcher.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Notice {
  Clock::time_point at;
  std::size_t entries;
  bool tree_may_change;
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/tc-watch-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  // Made before the watcher starts, so the burst consists of file writes alone.
  for (int d = 0; d < 10; ++d) fs::create_directories(root / ("dir" + std::to_string(d)));

  tc::config::WorkspaceConfig ws;
  ws.label = "bench";
  ws.path = root.string();
  ws.fingerprint = "sha256:bench";

  std::mutex mutex;
  std::vector<Notice> notices;
  std::vector<std::string> lines;
  std::stop_source stop;
  // Set from the watcher's log callback. Main waits for it before writing, since files written
  // earlier could be missed.
  std::atomic<bool> active{false};
  std::thread watcher([&] {
    tc::workspace::run_workspace_watcher_with(
        {ws}, stop.get_token(),
        [&](tc::Json m, const std::string&) -> tc::Result<void> {
          // Main reads these vectors while the watcher is still running, so both callbacks lock.
          std::lock_guard<std::mutex> g(mutex);
          notices.push_back({Clock::now(), m["changes"].size(), m["tree_may_change"].get<bool>()});
          return {};
        },
        [&](const std::string& line) {
          std::lock_guard<std::mutex> g(mutex);
          lines.push_back(line);
          if (line.starts_with("workspace watcher active")) active = true;
        });
  });
  while (!active) std::this_thread::sleep_for(10ms);

  auto first_write = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    // Spreads the files evenly, 1,000 to a folder: file 123 goes to dir3.
    std::string path = (root / ("dir" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt")).string();
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    [[maybe_unused]] auto n = ::write(fd, "data\n", 5);
    ::close(fd);
  }
  auto last_write = Clock::now();

  // Wait for the first notice, then for quiet.
  while (true) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (!notices.empty()) break;
    }
    // Gives up after 10 s so that a silent watcher cannot hang the run; notices then stays empty
    // and the result is a failure.
    if (Clock::now() - last_write > 10s) break;
    std::this_thread::sleep_for(5ms);
  }
  // Lets the remaining notices of the burst pass, so that their cost stays out of the idle
  // measurement.
  std::this_thread::sleep_for(1500ms);

  double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(3s);
  double idle_cpu = cpu_seconds() - cpu0;

  stop.request_stop();
  // Once joined, the watcher cannot touch notices or lines, so the code below reads them without
  // the lock.
  watcher.join();

  std::size_t max_entries = 0;
  for (const auto& n : notices) max_entries = std::max(max_entries, n.entries);
  double write_ms = std::chrono::duration<double, std::milli>(last_write - first_write).count();
  // Negative if the first notice came before the last write, which the check below accepts; -1
  // also stands for no notice, which is why that check tests for an empty list separately.
  double first_ms =
      notices.empty() ? -1 : std::chrono::duration<double, std::milli>(notices.front().at - last_write).count();
  std::printf("10000 files written in %.0f ms\n", write_ms);
  std::printf("notices: %zu, largest %zu entries, tree_may_change %s\n", notices.size(), max_entries,
              !notices.empty() && notices.front().tree_may_change ? "true" : "false");
  std::printf("first notice %.0f ms after the last write (target about 1000 ms)\n", first_ms);
  std::printf("CPU while idle for 3 s afterwards: %.3f s\n", idle_cpu);
  for (const auto& l : lines)
    if (!l.starts_with("workspace watcher active")) std::printf("watcher said: %s\n", l.c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  // The bound of 1200 ms leaves 200 ms over the printed target, and 0.05 s of CPU in 3 s is under
  // 2 % of one core.
  bool ok = !notices.empty() && max_entries <= 200 && first_ms <= 1200 && idle_cpu < 0.05;
  return ok ? 0 : 2;
}
