// Task events end to end, through the real binary: `run` against a fake
// workbench in this process (HTTP registration and the WebSocket on
// 127.0.0.1), a task.start whose runtime is the C stand-in
// (bench/stand_in_runtime.c) printing content lines, each event journaled,
// queued, framed, read by the fake and acknowledged (task.event.ack, so the
// connector appends to acks.log), with the replay thread running and the
// connector's standard error written to a file.
//
//   build/release/bench/bench_task_stream [--baseline BINARY] [--lines N] [--only NAME]
//
// Scenarios, each on a fresh connector and journal:
//   floor    the apparatus alone: the stand-in's pipe read by a relay thread
//            here and written to a loopback socket (no connector)
//   latency  1,000 lines/s for 10 s, prompt server: the time from the
//            runtime's write to the fake's read of the event
//   burst    N lines (100,000) as fast as the runtime can print, prompt server
//   slow     N lines at 20,000 lines/s against a server that reads 10,000
//            frames/s
// With --baseline the same scenarios run first on that binary (today's code
// built elsewhere), so that both columns come from one run.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "bench_spawn.h"
#include "bench_workbench.h"
#include "common/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts newline characters, so a last line without one is not counted.
long count_lines(const fs::path& p) {
  std::string s = slurp(p);
  return static_cast<long>(std::count(s.begin(), s.end(), '\n'));
}

// "L <index> <ns>" in a content text: the stand-in's line number and write time.
bool parse_content(std::string_view text, long& index, std::int64_t& ns) {
  // The opening quote is part of the pattern, so L matches only at the start of a quoted string;
  // the 3 added below steps over the quote, the L and the space. A text holding "L 42 9000" gives
  // index 42 and ns 9000.
  auto pos = text.find("\"L ");
  if (pos == std::string_view::npos) return false;
  // Both numbers must convert; after false the outputs may be half set and must not be used.
  return std::sscanf(text.data() + pos + 3, "%ld %lld", &index, reinterpret_cast<long long*>(&ns)) == 2;
}

// What the fake saw of one scenario.
struct Tally {
  // Guards all the fields below, which the server's callback writes while the main thread polls
  // them.
  std::mutex mutex;
  long expected = 0;
  std::vector<std::int64_t> written_ns, received_ns;  // per line, 0 until seen
  long unique = 0;
  long event_frames = 0, resent = 0;
  // Event ids already received; an id that fails to insert marks a re-sent frame.
  std::set<std::string> seen_ids;
  std::int64_t last_unique_ns = 0;
  bool completed = false;
  // Zero until the task has been started, so it also serves as the signal to take the CPU
  // baseline.
  std::int64_t started_ns = 0;

  void reset(long n) {
    std::lock_guard lock(mutex);
    expected = n;
    written_ns.assign(static_cast<std::size_t>(n), 0);
    received_ns.assign(static_cast<std::size_t>(n), 0);
    unique = event_frames = resent = 0;
    seen_ids.clear();
    last_unique_ns = 0;
    completed = false;
    started_ns = 0;
  }
  void line(long index, std::int64_t written, std::int64_t now) {
    if (index < 0 || index >= expected || received_ns[static_cast<std::size_t>(index)]) return;
    written_ns[static_cast<std::size_t>(index)] = written;
    received_ns[static_cast<std::size_t>(index)] = now;
    ++unique;
    last_unique_ns = now;
  }
  // Takes the mutex itself, so it must not be called with the lock held. Both conditions are
  // needed, since distinct lines and the final command ack are recorded independently.
  bool done() {
    std::lock_guard lock(mutex);
    return unique == expected && completed;
  }
};

// The workbench's side of a scenario: answers journal.sync and starts the
// task, acknowledges every event and command ack; with fps > 0 it reads at
// most that many event frames a second.
FakeServer::OnText stream_workbench(Tally& tally, double fps) {
  struct Pacing {
    const WsLink* link = nullptr;  // pacing starts again on a new connection
    long handled = 0;
    std::int64_t from = 0;
  };
  // Held by pointer so that copies of the callback share one pacing state and the lambda need not
  // be mutable.
  auto pacing = std::make_shared<Pacing>();
  return [&tally, fps, pacing](const WsText& frame, WsLink& link) {
    std::string_view text = frame.text;
    if (fps > 0 && text.starts_with("{\"type\":\"task.event\"")) {
      if (pacing->link != &link) *pacing = Pacing{&link, 0, 0};
      if (!pacing->from) pacing->from = mono_ns();
      // Due times are counted from the first frame, not from the previous one, so one late wake-up
      // does not push back all later frames. At 10,000 frames/s, the frame with handled equal to
      // 25 is due 2.5 ms after the start.
      std::int64_t due = pacing->from + static_cast<std::int64_t>(static_cast<double>(pacing->handled++) * 1e9 / fps);
      timespec ts{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
      // This call returns the error number instead of setting errno. Because the time is absolute,
      // a sleep cut short by a signal can be repeated with the same value without growing longer.
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
    }
    // Stamped after the pacing sleep, so the wait for a slow server counts as latency, but before
    // the parsing and locking below, which do not.
    std::int64_t now = mono_ns();
    if (text.starts_with("{\"type\":\"journal.sync\"")) {
      link.text(R"({"type":"journal.sync.result","command_gc":[],"event_gc":[]})");
      {
        // Set before task.start is sent, so the baseline can leave out the connector's start-up.
        // The lock is released before sending, so the poller never waits on the socket.
        std::lock_guard lock(tally.mutex);
        tally.started_ns = mono_ns();
      }
      link.text(R"({"type":"task.start","task_id":7,"connector_command_id":"bench-cmd",)"
                R"("workspace_fingerprint":"sha256:bench","prompt":"stream"})");
    } else if (text.starts_with("{\"type\":\"task.event\"")) {
      std::string id = text_member(text, "event_id");
      long index = -1;
      std::int64_t written = 0;
      bool content = parse_content(text, index, written);
      {
        std::lock_guard lock(tally.mutex);
        ++tally.event_frames;
        if (!tally.seen_ids.insert(id).second) ++tally.resent;
        else if (content) tally.line(index, written, now);
      }
      // Duplicates are acknowledged too, and outside the lock.
      link.text(R"({"type":"task.event.ack","event_id":")" + id + R"(","task_id":7})");
    } else if (text.starts_with("{\"type\":\"task.command.ack\"")) {
      std::string status = text_member(text, "status");
      // A failed task also ends the wait for the command; other statuses are acknowledged but
      // leave completed unset.
      if (status == "completed" || status == "failed") {
        std::lock_guard lock(tally.mutex);
        tally.completed = true;
      }
      link.text(R"({"type":"task.command.ack.ack","ack_id":")" + text_member(text, "ack_id") + "\"}");
    }
  };
}

// The floor run uses only lines and rate; server_fps and limit_s have no effect there.
struct Scenario {
  std::string name;
  long lines;
  double rate;        // lines/s written by the stand-in; 0 = as fast as it can
  double server_fps;  // 0 = prompt server
  int limit_s;
};

// Figures that a run does not measure stay zero, as the process figures do for the floor.
struct Figures {
  bool finished = false;
  std::string stopped;  // why it was stopped early
  long lines = 0, unique = 0, frames = 0, resent = 0;
  double seconds = 0;  // first line written to last event read
  double median_ms = 0, p99_ms = 0, max_ms = 0;
  double cpu_us_per_event = 0, rw_per_event = 0;
  long peak_rss_kb = 0;
  double stderr_lines_per_event = 0;
  long acks_lines = 0, event_lines = 0;
};

// Takes a copy because it sorts. The rank is p times the size, cut to a whole index: for 1,000
// values, 0.99 picks index 990, and 1.0 would give 1000, which is clamped to 999, the maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Reads the tally without locking: the caller must hold its mutex or have joined the thread that
// writes it.
void latencies(Tally& t, Figures& f) {
  std::vector<double> ms;
  std::int64_t first = INT64_MAX;
  // Lines that never arrived are skipped, so the percentiles of an unfinished run describe
  // delivered lines only.
  for (std::size_t i = 0; i < t.received_ns.size(); ++i)
    if (t.received_ns[i]) {
      ms.push_back(static_cast<double>(t.received_ns[i] - t.written_ns[i]) / 1e6);
      first = std::min(first, t.written_ns[i]);
    }
  f.median_ms = percentile(ms, 0.5);
  f.p99_ms = percentile(ms, 0.99);
  f.max_ms = percentile(ms, 1.0);
  // Runs from the earliest write among delivered lines to the last new line's arrival. It stays
  // zero when nothing arrived, which is why users of seconds test it before dividing.
  if (first != INT64_MAX && t.last_unique_ns > first) f.seconds = static_cast<double>(t.last_unique_ns - first) / 1e9;
}

// Adds the kernel's counts of read and write system calls, not bytes. The process must not have
// been reaped yet.
long rw_calls(pid_t pid) {
  std::string io = slurp("/proc/" + std::to_string(pid) + "/io");
  return field(io, "syscr: ") + field(io, "syscw: ");
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& stdout_path,
            const fs::path& stderr_path) {
  const pid_t pid = bench_spawn(argv, env, stdout_path, stderr_path);
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void stop(pid_t pid) {
  // Zero or a negative value, once negated below, would address this process's own group or some
  // unrelated process.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  // The negative pid above signals a whole process group, so children still in the connector's
  // group die with it; the pid must therefore lead its own group. The wait then reaps it.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

Figures run_connector(const std::string& binary, const Scenario& sc) {
  char tmpl[] = "/tmp/tc-stream-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // Declared before the server, whose callback keeps a reference to it, so that it is destroyed
  // after the server.
  Tally tally;
  // Must come before the server exists, since line() drops every index while expected is zero.
  tally.reset(sc.lines);
  FakeServer server(stream_workbench(tally, sc.server_fps));
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "project");
  tc::Json config = {{"server_url", "http://127.0.0.1:" + std::to_string(server.port())},
                     {"device_id", "bench-device"},
                     {"device_label", "bench"},
                     {"token", "bench-token"},
                     {"workspaces", tc::Json::array({{{"label", "project"},
                                                      {"path", (dir / "project").string()},
                                                      {"fingerprint", "sha256:bench"}}})},
                     {"runtime", {{"provider", "deepseek-tui"}, {"command", TC_STAND_IN_RUNTIME}}}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // connector starts.
  std::ofstream(dir / "home" / "config.json") << tc::dump_pretty(config);
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                                  "TC_BENCH_LINES=" + std::to_string(sc.lines),
                                  "TC_BENCH_RATE=" + std::to_string(sc.rate)};
  fs::path err = dir / "stderr.txt";
  pid_t pid = spawn({binary, "--config", (dir / "home" / "config.json").string(), "run", "--once"}, env,
                    dir / "stdout.txt", err);

  Figures f;
  f.lines = sc.lines;
  // Negative means not sampled yet; it stays so if the task never started, and the per-event
  // figures are then skipped.
  double cpu0 = -1;
  long rw0 = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(sc.limit_s);
  for (;;) {
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lock(tally.mutex);
      // Sampled once, at the first poll that sees the start, so the work of up to about one 20 ms
      // poll is left out of the per-event figures.
      if (cpu0 < 0 && tally.started_ns) {
        cpu0 = cpu_seconds(pid);
        rw0 = rw_calls(pid);
      }
    }
    // Tested before the limits, so a run that completes during the last sleep counts as finished
    // even if the deadline has just passed.
    if (tally.done()) {
      f.finished = true;
      break;
    }
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    if (status.empty()) {
      f.stopped = "the connector ended";
      break;
    }
    // The kernel reports kB, so 2 * 1024 * 1024 is 2 GB. This keeps a growing backlog from using
    // up the machine.
    if (field(status, "VmRSS:") > 2L * 1024 * 1024) {
      f.stopped = "stopped above 2 GB resident";
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      f.stopped = "stopped after " + std::to_string(sc.limit_s) + " s";
      break;
    }
  }
  // The kernel's own high-water mark, so it includes peaks between polls. It has to be read before
  // stop(), because the /proc entry goes once the process is reaped.
  f.peak_rss_kb = field(slurp("/proc/" + std::to_string(pid) + "/status"), "VmHWM:");
  {
    // The server is still running and may still be recording frames.
    std::lock_guard lock(tally.mutex);
    f.unique = tally.unique;
    f.frames = tally.event_frames;
    f.resent = tally.resent;
    latencies(tally, f);
  }
  // Spread over distinct lines, not frames, so re-sending raises the cost per event: 0.5 s of CPU
  // over 100,000 lines is 5 us each.
  if (cpu0 >= 0 && f.unique > 0) {
    f.cpu_us_per_event = (cpu_seconds(pid) - cpu0) * 1e6 / static_cast<double>(f.unique);
    f.rw_per_event = static_cast<double>(rw_calls(pid) - rw0) / static_cast<double>(f.unique);
  }
  // Comes after the /proc readings above, which need the process, and before the line counts
  // below, so that the logs have stopped growing.
  stop(pid);
  fs::path rel = dir / "home" / "reliability";
  f.acks_lines = count_lines(rel / "acks.log");
  f.event_lines = count_lines(rel / "events.jsonl");
  if (f.unique > 0) f.stderr_lines_per_event = static_cast<double>(count_lines(err)) / static_cast<double>(f.unique);
  bench_clean_up(dir);
  return f;
}

// The stand-in's pipe, read here line by line and written to a loopback
// socket whose other end stamps each line as it reads it.
Figures run_floor(const Scenario& sc) {
  int pipefd[2];
  // Close-on-exec keeps both ends out of the child, except for the copy made on its standard
  // output, so the pipe ends when the child does.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  // The port was left at zero for the kernel to choose; reading the address back tells the connect
  // below where to go.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Connecting and accepting on one thread works because the kernel completes the handshake
  // through the listen backlog.
  int in = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  // Without TCP_NODELAY, short lines could be held back until earlier data is acknowledged, and
  // that wait would be measured as latency.
  int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Tally tally;
  tally.reset(sc.lines);
  // Both ends get the turns that the fake and the connector's own threads get.
  tc::platform::favour_thread_latency();
  std::thread reader([&] {
    tc::platform::favour_thread_latency();
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(in, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      // One stamp for all lines in the chunk. A line split over two reads stays in buf and gets
      // the time of the read that completes it.
      std::int64_t now = mono_ns();
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        long index = -1;
        std::int64_t written = 0;
        if (parse_content(std::string_view(buf).substr(0, nl), index, written)) {
          std::lock_guard lock(tally.mutex);
          // There are no event ids here, so frames are counted but resent stays zero.
          ++tally.event_frames;
          tally.line(index, written, now);
        }
        buf.erase(0, nl + 1);
      }
    }
  });

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::string lines = "TC_BENCH_LINES=" + std::to_string(sc.lines), rate = "TC_BENCH_RATE=" + std::to_string(sc.rate);
  char* argv[] = {const_cast<char*>(TC_STAND_IN_RUNTIME), nullptr};
  // The child's whole environment; nothing is inherited from this process.
  char* envp[] = {lines.data(), rate.data(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // This process's write end is closed just above; while it stayed open, the read below would
  // never report the end of the pipe.
  std::string pending;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(pipefd[0], chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // One send per line, even when a single read brought several, to resemble a connector that
      // sends each event.
      send_all(out, std::string_view(pending).substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  ::shutdown(out, SHUT_WR);
  // The shutdown above lets the reader drain what is queued and then see the end. After the join,
  // the tally can be read without its lock.
  reader.join();
  ::close(out);
  ::close(in);
  ::close(lfd);
  Figures f;
  f.lines = sc.lines;
  f.finished = true;
  f.unique = tally.unique;
  f.frames = tally.event_frames;
  latencies(tally, f);
  return f;
}

// The guards in the arguments print 0 for a rate or share with nothing to divide by. With 500
// re-sent among 100,500 frames it prints 0.50 %.
std::string describe(const Figures& f) {
  char b[600];
  std::string head = f.finished ? "" : "NOT FINISHED (" + f.stopped + "), ";
  std::snprintf(b, sizeof b,
                "%s%ld/%ld delivered in %.2f s (%.0f events/s); latency median %.3f ms, p99 %.3f ms, max %.1f ms; "
                "%ld event frames, %.2f %% re-sent; peak RSS %.1f MB; %.0f us CPU and %.1f reads+writes per event; "
                "%.2f stderr lines per event; events.jsonl %ld lines, acks.log %ld lines",
                head.c_str(), f.unique, f.lines, f.seconds, f.seconds > 0 ? static_cast<double>(f.unique) / f.seconds : 0,
                f.median_ms, f.p99_ms, f.max_ms, f.frames,
                f.frames ? 100.0 * static_cast<double>(f.resent) / static_cast<double>(f.frames) : 0.0,
                static_cast<double>(f.peak_rss_kb) / 1024.0, f.cpu_us_per_event, f.rw_per_event,
                f.stderr_lines_per_event, f.event_lines, f.acks_lines);
  return b;
}

// Only prints verdicts; a missed goal does not change the exit status. The floor matters for the
// latency scenario alone.
void goals(const std::string& name, const Figures& f, const Figures& floor) {
  double resent = f.frames ? 100.0 * static_cast<double>(f.resent) / static_cast<double>(f.frames) : 0.0;
  auto mark = [](bool ok) { return ok ? "met" : "MISSED"; };
  if (name == "latency") {
    std::printf("    median %.3f ms above the floor's %.3f ms (goal < 0.2 ms above): %s\n", f.median_ms - floor.median_ms,
                floor.median_ms, mark(f.median_ms - floor.median_ms < 0.2));
    std::printf("    p99 %.3f ms (goal < 2 ms): %s\n", f.p99_ms, mark(f.p99_ms < 2.0));
    std::printf("    re-sent frames %.2f %% (goal < 1 %%): %s\n", resent, mark(resent < 1.0));
  } else if (name == "burst") {
    // An unfinished run misses the goal whatever its rate. At 50,000 events/s, 100,000 lines must
    // arrive within 2 s.
    double rate = f.seconds > 0 ? static_cast<double>(f.unique) / f.seconds : 0;
    std::printf("    %.0f events/s (goal >= 50,000): %s\n", rate, mark(f.finished && rate >= 50000));
    std::printf("    re-sent frames %.2f %% (goal < 1 %%): %s\n", resent, mark(resent < 1.0));
    std::printf("    peak RSS %.1f MB (goal < 40 MB): %s\n", static_cast<double>(f.peak_rss_kb) / 1024.0,
                mark(f.peak_rss_kb < 40 * 1024));
  } else if (name == "slow") {
    // The 10,000 must agree with the server_fps of the slow scenario in main. For 100,000 lines
    // the server needs 10 s, and the goal allows 20 % more, 12 s.
    double need = static_cast<double>(f.lines) / 10000.0;
    std::printf("    all delivered in %.1f s, the server needs %.1f s to read them (goal: about that): %s\n", f.seconds,
                need, mark(f.finished && f.seconds < need * 1.2));
    std::printf("    peak RSS %.1f MB (goal < 40 MB): %s\n", static_cast<double>(f.peak_rss_kb) / 1024.0,
                mark(f.peak_rss_kb < 40 * 1024));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string binary = TC_CONNECTOR_BINARY;
  std::optional<std::string> baseline;
  std::optional<std::string> only;
  long lines = 100000;
  // An option given last without its value fails the i + 1 test and ends in the usage message.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--baseline" && i + 1 < argc) baseline = argv[++i];
    else if (a == "--lines" && i + 1 < argc) lines = std::atol(argv[++i]);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--connector" && i + 1 < argc) binary = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--baseline BINARY] [--connector BINARY] [--lines N] [--only NAME]\n", argv[0]);
      return 2;
    }
  }
  // --lines changes burst and slow, while latency stays at 10,000 lines, 10 s at its rate. In
  // slow, 100,000 lines are written in 5 s and read in 10 s, so about 50,000 can be waiting when
  // the writing ends.
  const std::vector<Scenario> scenarios = {
      {"latency", 10000, 1000, 0, 60},
      {"burst", lines, 0, 0, 120},
      {"slow", lines, 20000, 10000, 60},
  };
  // Takes about 5 s and runs even with --only, since goals() needs it.
  Figures floor = run_floor({"floor", 5000, 1000, 0, 60});
  std::printf("floor (pipe, relay thread, loopback socket; no connector), 1,000 lines/s: median %.3f ms, p99 %.3f ms\n",
              floor.median_ms, floor.p99_ms);
  std::vector<std::pair<std::string, std::string>> binaries;
  if (baseline) binaries.push_back({"baseline", *baseline});
  binaries.push_back({"this build", binary});
  for (const auto& sc : scenarios) {
    // A name that matches no scenario runs none of them, and the exit status is still 0.
    if (only && *only != sc.name) continue;
    for (const auto& [label, path] : binaries) {
      Figures f = run_connector(path, sc);
      std::printf("%s, %s: %s\n", sc.name.c_str(), label.c_str(), describe(f).c_str());
      goals(sc.name, f, floor);
      // Shows each result at once even when the output goes to a pipe or file, where it would
      // otherwise be buffered.
      std::fflush(stdout);
    }
  }
  return 0;
}
