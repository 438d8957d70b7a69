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
#include <openssl/evp.h>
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
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_spawn.h"
#include "common/crypto.h"
#include "common/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

long field(const std::string& text, const std::string& name) {
  auto pos = text.find(name);
  if (pos == std::string::npos) return -1;
  return std::atol(text.c_str() + pos + name.size());
}

long count_lines(const fs::path& p) {
  std::string s = slurp(p);
  return static_cast<long>(std::count(s.begin(), s.end(), '\n'));
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "L <index> <ns>" in a content text: the stand-in's line number and write time.
bool parse_content(std::string_view text, long& index, std::int64_t& ns) {
  auto pos = text.find("\"L ");
  if (pos == std::string_view::npos) return false;
  return std::sscanf(text.data() + pos + 3, "%ld %lld", &index, reinterpret_cast<long long*>(&ns)) == 2;
}

// What the fake saw of one scenario.
struct Tally {
  std::mutex mutex;
  long expected = 0;
  std::vector<std::int64_t> written_ns, received_ns;  // per line, 0 until seen
  long unique = 0;
  long event_frames = 0, resent = 0;
  std::set<std::string> seen_ids;
  std::int64_t last_unique_ns = 0;
  bool completed = false;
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
  bool done() {
    std::lock_guard lock(mutex);
    return unique == expected && completed;
  }
};

// A buffered reader over one accepted socket.
struct Conn {
  int fd;
  std::string in;
  std::size_t pos = 0;

  bool fill() {
    if (pos > 0 && pos == in.size()) {
      in.clear();
      pos = 0;
    } else if (pos > (1u << 20)) {
      in.erase(0, pos);
      pos = 0;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }
  std::optional<std::string> http_head() {
    for (;;) {
      auto end = in.find("\r\n\r\n", pos);
      if (end != std::string::npos) {
        std::string head = in.substr(pos, end + 4 - pos);
        pos = end + 4;
        return head;
      }
      if (!fill()) return std::nullopt;
    }
  }
  bool skip(std::size_t n) {
    while (in.size() - pos < n)
      if (!fill()) return false;
    pos += n;
    return true;
  }
  // The next client frame (opcode, unmasked payload).
  bool frame(int& opcode, std::string& payload) {
    for (;;) {
      std::size_t have = in.size() - pos;
      if (have >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + pos);
        std::size_t len = p[1] & 0x7F, head = 2;
        if (len == 126) {
          if (have < 4) goto more;
          len = (std::size_t{p[2]} << 8) | p[3];
          head = 4;
        } else if (len == 127) {
          if (have < 10) goto more;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
          head = 10;
        }
        bool masked = p[1] & 0x80;
        std::size_t total = head + (masked ? 4 : 0) + len;
        if (have >= total) {
          opcode = p[0] & 0x0F;
          payload.assign(in.data() + pos + head + (masked ? 4 : 0), len);
          if (masked)
            for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ p[head + (i & 3)]);
          pos += total;
          return true;
        }
      }
    more:
      if (!fill()) return false;
    }
  }
};

std::string server_frame(int opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string accept_key(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return tc::base64_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string header(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto pos = lower.find("\r\n" + name + ":");
  if (pos == std::string::npos) return "";
  pos += name.size() + 3;
  auto end = head.find("\r\n", pos);
  std::string v = head.substr(pos, end - pos);
  v.erase(0, v.find_first_not_of(' '));
  v.erase(v.find_last_not_of(' ') + 1);
  return v;
}

std::string text_member(std::string_view json, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":\"";
  auto pos = json.find(needle);
  if (pos == std::string_view::npos) return "";
  pos += needle.size();
  return std::string(json.substr(pos, json.find('"', pos) - pos));
}

// The fake workbench: REST answers 200 {"ok":true}; the WebSocket answers
// journal.sync, starts the task, acknowledges every event and command ack.
class FakeServer {
 public:
  explicit FakeServer(Tally& tally) : tally_(tally) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }
  // 0: read as fast as frames come; otherwise at most this many frames a second.
  void set_frames_per_second(double fps) { fps_ = fps; }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    Conn c{fd};
    for (;;) {
      auto head = c.http_head();
      if (!head) return;
      if (head->find("GET /api/coding/ws/connector") == 0) {
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            accept_key(header(*head, "sec-websocket-key")) + "\r\n\r\n";
        if (!send_all(fd, reply)) return;
        websocket(c);
        return;
      }
      std::string length = header(*head, "content-length");
      if (!length.empty() && !c.skip(static_cast<std::size_t>(std::stoul(length)))) return;
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"))
        return;
    }
  }

  void websocket(Conn& c) {
    int opcode = 0;
    std::string payload;
    long handled = 0;
    std::int64_t paced_from = 0;
    while (c.frame(opcode, payload)) {
      if (opcode == 8) return;
      if (opcode == 9) {
        send_all(c.fd, server_frame(10, payload));
        continue;
      }
      if (opcode != 1) continue;
      std::string_view text = payload;
      if (fps_ > 0 && text.starts_with("{\"type\":\"task.event\"")) {
        if (!paced_from) paced_from = mono_ns();
        std::int64_t due = paced_from + static_cast<std::int64_t>(static_cast<double>(handled++) * 1e9 / fps_);
        timespec ts{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
      }
      std::int64_t now = mono_ns();
      if (text.starts_with("{\"type\":\"journal.sync\"")) {
        send_all(c.fd, server_frame(1, R"({"type":"journal.sync.result","command_gc":[],"event_gc":[]})"));
        {
          std::lock_guard lock(tally_.mutex);
          tally_.started_ns = mono_ns();
        }
        send_all(c.fd, server_frame(1, R"({"type":"task.start","task_id":7,"connector_command_id":"bench-cmd",)"
                                       R"("workspace_fingerprint":"sha256:bench","prompt":"stream"})"));
      } else if (text.starts_with("{\"type\":\"task.event\"")) {
        std::string id = text_member(text, "event_id");
        long index = -1;
        std::int64_t written = 0;
        bool content = parse_content(text, index, written);
        {
          std::lock_guard lock(tally_.mutex);
          ++tally_.event_frames;
          if (!tally_.seen_ids.insert(id).second) ++tally_.resent;
          else if (content) tally_.line(index, written, now);
        }
        send_all(c.fd, server_frame(1, R"({"type":"task.event.ack","event_id":")" + id + R"(","task_id":7})"));
      } else if (text.starts_with("{\"type\":\"task.command.ack\"")) {
        std::string status = text_member(text, "status");
        if (status == "completed" || status == "failed") {
          std::lock_guard lock(tally_.mutex);
          tally_.completed = true;
        }
        send_all(c.fd,
                 server_frame(1, R"({"type":"task.command.ack.ack","ack_id":")" + text_member(text, "ack_id") + "\"}"));
      }
    }
  }

  Tally& tally_;
  int listen_fd_ = -1, port_ = 0;
  std::atomic<double> fps_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

struct Scenario {
  std::string name;
  long lines;
  double rate;        // lines/s written by the stand-in; 0 = as fast as it can
  double server_fps;  // 0 = prompt server
  int limit_s;
};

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

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void latencies(Tally& t, Figures& f) {
  std::vector<double> ms;
  std::int64_t first = INT64_MAX;
  for (std::size_t i = 0; i < t.received_ns.size(); ++i)
    if (t.received_ns[i]) {
      ms.push_back(static_cast<double>(t.received_ns[i] - t.written_ns[i]) / 1e6);
      first = std::min(first, t.written_ns[i]);
    }
  f.median_ms = percentile(ms, 0.5);
  f.p99_ms = percentile(ms, 0.99);
  f.max_ms = percentile(ms, 1.0);
  if (first != INT64_MAX && t.last_unique_ns > first) f.seconds = static_cast<double>(t.last_unique_ns - first) / 1e9;
}

// CPU seconds of the whole process (all its threads, live and ended).
double cpu_seconds(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) in >> skip;
  double utime = 0, stime = 0;
  in >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

Figures run_connector(const std::string& binary, const Scenario& sc) {
  char tmpl[] = "/tmp/tc-stream-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  Tally tally;
  tally.reset(sc.lines);
  FakeServer server(tally);
  server.set_frames_per_second(sc.server_fps);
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
  std::ofstream(dir / "home" / "config.json") << tc::dump_pretty(config);
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                                  "TC_BENCH_LINES=" + std::to_string(sc.lines),
                                  "TC_BENCH_RATE=" + std::to_string(sc.rate)};
  fs::path err = dir / "stderr.txt";
  pid_t pid = spawn({binary, "--config", (dir / "home" / "config.json").string(), "run", "--once"}, env,
                    dir / "stdout.txt", err);

  Figures f;
  f.lines = sc.lines;
  double cpu0 = -1;
  long rw0 = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(sc.limit_s);
  for (;;) {
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lock(tally.mutex);
      if (cpu0 < 0 && tally.started_ns) {
        cpu0 = cpu_seconds(pid);
        rw0 = rw_calls(pid);
      }
    }
    if (tally.done()) {
      f.finished = true;
      break;
    }
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    if (status.empty()) {
      f.stopped = "the connector ended";
      break;
    }
    if (field(status, "VmRSS:") > 2L * 1024 * 1024) {
      f.stopped = "stopped above 2 GB resident";
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      f.stopped = "stopped after " + std::to_string(sc.limit_s) + " s";
      break;
    }
  }
  f.peak_rss_kb = field(slurp("/proc/" + std::to_string(pid) + "/status"), "VmHWM:");
  {
    std::lock_guard lock(tally.mutex);
    f.unique = tally.unique;
    f.frames = tally.event_frames;
    f.resent = tally.resent;
    latencies(tally, f);
  }
  if (cpu0 >= 0 && f.unique > 0) {
    f.cpu_us_per_event = (cpu_seconds(pid) - cpu0) * 1e6 / static_cast<double>(f.unique);
    f.rw_per_event = static_cast<double>(rw_calls(pid) - rw0) / static_cast<double>(f.unique);
  }
  stop(pid);
  fs::path rel = dir / "home" / "reliability";
  f.acks_lines = count_lines(rel / "acks.log");
  f.event_lines = count_lines(rel / "events.jsonl");
  if (f.unique > 0) f.stderr_lines_per_event = static_cast<double>(count_lines(err)) / static_cast<double>(f.unique);
  if (std::getenv("TC_BENCH_KEEP")) {
    std::fprintf(stderr, "kept %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return f;
}

// The stand-in's pipe, read here line by line and written to a loopback
// socket whose other end stamps each line as it reads it.
Figures run_floor(const Scenario& sc) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int in = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Tally tally;
  tally.reset(sc.lines);
  std::thread reader([&] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(in, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      std::int64_t now = mono_ns();
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        long index = -1;
        std::int64_t written = 0;
        if (parse_content(std::string_view(buf).substr(0, nl), index, written)) {
          std::lock_guard lock(tally.mutex);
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
  char* envp[] = {lines.data(), rate.data(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string pending;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(pipefd[0], chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      send_all(out, std::string_view(pending).substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  ::shutdown(out, SHUT_WR);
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

void goals(const std::string& name, const Figures& f, const Figures& floor) {
  double resent = f.frames ? 100.0 * static_cast<double>(f.resent) / static_cast<double>(f.frames) : 0.0;
  auto mark = [](bool ok) { return ok ? "met" : "MISSED"; };
  if (name == "latency") {
    std::printf("    median %.3f ms above the floor's %.3f ms (goal < 0.2 ms above): %s\n", f.median_ms - floor.median_ms,
                floor.median_ms, mark(f.median_ms - floor.median_ms < 0.2));
    std::printf("    p99 %.3f ms (goal < 2 ms): %s\n", f.p99_ms, mark(f.p99_ms < 2.0));
    std::printf("    re-sent frames %.2f %% (goal < 1 %%): %s\n", resent, mark(resent < 1.0));
  } else if (name == "burst") {
    double rate = f.seconds > 0 ? static_cast<double>(f.unique) / f.seconds : 0;
    std::printf("    %.0f events/s (goal >= 50,000): %s\n", rate, mark(f.finished && rate >= 50000));
    std::printf("    re-sent frames %.2f %% (goal < 1 %%): %s\n", resent, mark(resent < 1.0));
    std::printf("    peak RSS %.1f MB (goal < 40 MB): %s\n", static_cast<double>(f.peak_rss_kb) / 1024.0,
                mark(f.peak_rss_kb < 40 * 1024));
  } else if (name == "slow") {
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
  const std::vector<Scenario> scenarios = {
      {"latency", 10000, 1000, 0, 60},
      {"burst", lines, 0, 0, 120},
      {"slow", lines, 20000, 10000, 60},
  };
  Figures floor = run_floor({"floor", 5000, 1000, 0, 60});
  std::printf("floor (pipe, relay thread, loopback socket; no connector), 1,000 lines/s: median %.3f ms, p99 %.3f ms\n",
              floor.median_ms, floor.p99_ms);
  std::vector<std::pair<std::string, std::string>> binaries;
  if (baseline) binaries.push_back({"baseline", *baseline});
  binaries.push_back({"this build", binary});
  for (const auto& sc : scenarios) {
    if (only && *only != sc.name) continue;
    for (const auto& [label, path] : binaries) {
      Figures f = run_connector(path, sc);
      std::printf("%s, %s: %s\n", sc.name.c_str(), label.c_str(), describe(f).c_str());
      goals(sc.name, f, floor);
      std::fflush(stdout);
    }
  }
  return 0;
}
