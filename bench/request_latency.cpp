// Task events while the server's big requests run: the real binary under
// `run --once`, the C stand-in runtime writing a line every millisecond (its
// write time in the line), and the fake workbench in this process
// (bench_workbench.h), which acknowledges every event, asking for a
// `workspace.tree` of 100,000 files and a `workspace.read` of a 2 GiB file
// meanwhile.
//
//   build/ci/bench/bench_request_latency [--binary PATH] [--keep]
//
// An event's delay is the time the fake read its frame's last byte minus the
// runtime's writing time (both CLOCK_MONOTONIC). The fake unmasks only the
// first 4 KiB of a big frame and skips the rest, so that its own handling of
// a reply never holds up the frames behind it. Events written while a reply
// frame was being written to the socket wait behind that frame and are
// counted apart (the connector's own trace tells how long each send took).
// Goals: p99 under 2 ms while the requests run; the read answered within
// 2 s. --keep leaves the folder (the connector's standard error, ticks.tsv
// with each event's write and read times) in place.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_config.h"
#include "bench_spawn.h"
#include "bench_tree.h"
#include "bench_workbench.h"
#include "common/json.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Finished {
  int status = 0;
  bool timed_out = false;
  struct rusage usage {};
};

// Runs the command in a process group of its own, standard error to a file (a
// pipe that the benchmark read late would hold the connector up), and waits
// for it at most `limit`, calling `each_poll` meanwhile.
Finished run_to_file(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const fs::path& stderr_path, std::chrono::seconds limit, const std::function<void()>& each_poll) {
  const pid_t pid = bench_spawn(argv, env, "/dev/null", stderr_path);
  Finished done;
  if (pid < 0) {
    done.status = -1;
    return done;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::wait4(pid, &done.status, WNOHANG, &done.usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      done.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::wait4(pid, &done.status, 0, &done.usage);
      break;
    }
    each_poll();
    std::this_thread::sleep_for(20ms);
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = TC_CONNECTOR_BINARY;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--binary") == 0 && i + 1 < argc) binary = argv[++i];
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  char tmpl[] = "/tmp/tc-request-latency-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path project = dir / "project";
  std::printf("generating 100,000 files and a 2 GiB text file ...\n");
  make_bench_tree(project);
  {
    // Zeros are valid text: the read checks all of it.
    int fd = ::open((project / "big.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, 2LL << 30) != 0) return 1;
    ::close(fd);
    // Read once, so that the connector reads it from the page cache: from
    // disk, the disk's speed (or, for this sparse file, the kernel filling
    // new cache pages) would bound the figure instead.
    fd = ::open((project / "big.txt").c_str(), O_RDONLY);
    std::vector<char> buffer(1 << 20);
    while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  // Twelve seconds of events: the requests are asked after the first second.
  const int kTicks = 12000;
  const std::string last_tick = "L " + std::to_string(kTicks - 1) + " ";

  // What the fake saw; the frames are parsed after the run, so that its
  // reading thread does no more than stamp, keep and acknowledge.
  struct Seen {
    std::int64_t read_ns;
    std::string text;
  };
  std::mutex mutex;
  std::vector<Seen> frames;
  std::map<std::string, double> asked_at, answered_at;
  std::map<std::string, std::size_t> reply_bytes;
  bool asked = false, last_seen = false;
  frames.reserve(2 * kTicks);
  const std::string tree =
      R"({"type":"workspace.tree","request_id":"rq-tree","workspace_fingerprint":"sha256:p","max_depth":8})";
  const std::string read =
      R"({"type":"workspace.read","request_id":"rq-read","workspace_fingerprint":"sha256:p","path":"big.txt"})";
  std::optional<FakeServer> server;
  server.emplace(
      [&](const WsText& frame, WsLink& link) {
        const std::string_view text = frame.text;
        if (text.starts_with("{\"type\":\"task.event\"")) {
          link.text(R"({"type":"task.event.ack","event_id":")" + text_member(text, "event_id") + "\"}");
          std::lock_guard lock(mutex);
          frames.push_back({frame.read_ns, std::string(text)});
          if (text.find(last_tick) != std::string_view::npos) last_seen = true;
          if (asked || text.find("L 1000 ") == std::string_view::npos) return;
          asked = true;
          for (auto [id, message] : {std::pair{"rq-tree", &tree}, std::pair{"rq-read", &read}}) {
            link.text(*message);
            asked_at[id] = static_cast<double>(mono_ns()) / 1e6;
          }
        } else if (text.starts_with("{\"type\":\"task.command.ack\"")) {
          link.text(R"({"type":"task.command.ack.ack","ack_id":")" + text_member(text, "ack_id") + "\"}");
        } else if (text.starts_with("{\"type\":\"journal.sync\"")) {
          link.text(R"({"type":"journal.sync.result","command_gc":[],"event_gc":[]})");
          link.text(R"({"type":"task.start","task_id":5,"connector_command_id":"cmd-5",)"
                    R"("workspace_fingerprint":"sha256:p","prompt":"tick"})");
        } else {
          // A reply is kept only as its first bytes.
          for (const char* id : {"rq-tree", "rq-read"})
            if (text.starts_with("{\"type\":\"workspace.response\",\"request_id\":\"" + std::string(id) + "\"")) {
              std::lock_guard lock(mutex);
              answered_at[id] = static_cast<double>(frame.read_ns) / 1e6;
              reply_bytes[id] = frame.bytes;
            }
        }
      },
      4096);

  tc::Json config = tc::bench_connector_config(
      "http://127.0.0.1:" + std::to_string(server->port()), "bench-token",
      tc::Json::array({{{"label", "project"}, {"path", project.string()}, {"fingerprint", "sha256:p"}}}));
  config["runtime"]["command"] = TC_STAND_IN_RUNTIME;
  fs::create_directories(dir / "home");
  std::ofstream(dir / "home" / "config.json") << tc::dump_pretty(config);

  // Once the read is answered and the last tick is in, the fake closes the
  // connection and `run --once` ends.
  std::optional<std::chrono::steady_clock::time_point> done_at;
  bool closed = false;
  auto close_when_done = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!done_at) {
      std::lock_guard lock(mutex);
      if (answered_at.count("rq-read") && last_seen) done_at = now;
    } else if (!closed && now - *done_at > 500ms) {
      if (auto link = server->link()) closed = link->close(1000);
    }
  };
  const fs::path stderr_path = dir / "connector.stderr";
  Finished run = run_to_file({binary, "--config", (dir / "home" / "config.json").string(), "run", "--once"},
                             {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                              "TC_BENCH_LINES=" + std::to_string(kTicks), "TC_BENCH_RATE=1000"},
                             stderr_path, 180s, close_when_done);
  server.reset();
  std::error_code ec;
  fs::remove(project / "big.txt", ec);
  if (run.status == -1) {
    std::fprintf(stderr, "cannot run the connector %s\n", binary.c_str());
    return 1;
  }
  const std::string stderr_text = slurp(stderr_path);

  // How long the connector took to write each reply frame.
  std::map<std::string, double> send_ms;
  std::istringstream err(stderr_text);
  for (std::string line; std::getline(err, line);)
    for (const char* id : {"rq-tree", "rq-read"})
      if (line.find(id) != std::string::npos && line.find("send_ms=") != std::string::npos)
        send_ms[id] = std::atof(line.c_str() + line.find("send_ms=") + 8);

  struct Tick {
    double written_ms, delay_ms;
  };
  std::vector<Tick> ticks;
  std::vector<bool> seen(kTicks, false);  // replays send events again; the first arrival counts
  std::ofstream kept_ticks;
  if (keep) {
    kept_ticks.open(dir / "ticks.tsv");
    kept_ticks << "# index written_ns read_ns\n";
    for (const auto& [id, at] : asked_at) kept_ticks << "# " << id << " asked_ms " << std::fixed << at << "\n";
    for (const auto& [id, at] : answered_at) kept_ticks << "# " << id << " answered_ms " << std::fixed << at << "\n";
  }
  for (const auto& f : frames) {
    auto m = tc::parse_json(f.text);
    if (!m || !m->is_object() || !(*m)["payload"].is_object()) continue;
    std::string content = (*m)["payload"].value("content", "");
    long long i = 0, ns = 0;
    if (std::sscanf(content.c_str(), "L %lld %lld", &i, &ns) != 2 || i < 0 || i >= kTicks || seen[i]) continue;
    seen[i] = true;
    if (keep) kept_ticks << i << ' ' << ns << ' ' << f.read_ns << '\n';
    ticks.push_back({ns / 1e6, static_cast<double>(f.read_ns - ns) / 1e6});
  }
  if (ticks.empty() || !answered_at.count("rq-tree") || !answered_at.count("rq-read")) {
    std::fprintf(stderr, "the run did not deliver what was asked (wait status %d%s), kept %s\n", run.status,
                 run.timed_out ? ", timed out" : "", dir.c_str());
    return 1;
  }
  const double from = std::min(asked_at["rq-tree"], asked_at["rq-read"]);
  const double to = std::max(answered_at["rq-tree"], answered_at["rq-read"]);
  auto behind_a_reply = [&](const Tick& t) {
    for (const char* id : {"rq-tree", "rq-read"}) {
      double end = answered_at[id], begin = end - send_ms[id] - 1;
      if (t.written_ms >= begin && t.written_ms <= end) return true;
    }
    return false;
  };
  std::vector<double> before, during, during_all;
  std::size_t behind = 0;
  for (const auto& t : ticks) {
    if (t.written_ms < from) before.push_back(t.delay_ms);
    if (t.written_ms < from || t.written_ms > to) continue;
    during_all.push_back(t.delay_ms);
    if (behind_a_reply(t)) ++behind;
    else during.push_back(t.delay_ms);
  }
  std::printf("%zu events delivered of %d\n", ticks.size(), kTicks);
  std::printf("before the requests:  median %.3f ms, p99 %.3f ms (%zu events)\n", percentile(before, 0.5),
              percentile(before, 0.99), before.size());
  std::printf("while they ran:       median %.3f ms, p99 %.3f ms (goal: p99 < 2 ms; %zu events, %zu more waited "
              "behind a reply frame)\n",
              percentile(during, 0.5), percentile(during, 0.99), during.size(), behind);
  std::printf("  all of them:        median %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(during_all, 0.5),
              percentile(during_all, 0.99), percentile(during_all, 1.0));
  for (const char* id : {"rq-tree", "rq-read"})
    std::printf("%s answered %.0f ms after it was sent (%.1f MB frame written in %.0f ms)%s\n", id,
                answered_at[id] - asked_at[id], reply_bytes[id] / 1e6, send_ms[id],
                std::string(id) == "rq-read" ? " (goal: < 2000 ms)" : "");
  std::printf("connector's peak resident memory: %.1f MB\n", static_cast<double>(run.usage.ru_maxrss) / 1024);
  if (keep) {
    std::printf("kept %s\n", dir.c_str());
  } else {
    fs::remove_all(dir, ec);
  }
  const bool ok = percentile(during, 0.99) < 2 && answered_at["rq-read"] - asked_at["rq-read"] < 2000;
  return ok ? 0 : 2;
}
