// Queue-to-wire latency and end-to-end task events per second, through the
// real connection loop and WebSocket client, against the scripted fake
// endpoint (tests/fake/ws_endpoint.py in sink mode) on 127.0.0.1.
//
//   build/ci/bench/bench_ws_throughput [events] [latency_samples]
//
// Latency: one message every millisecond from another thread, carrying its
// queue time (CLOCK_MONOTONIC); the fake notes when it read the frame, so the
// figure also holds the fake's own read delay (an upper bound). Goal: median
// under 1 ms.
// Throughput: four task threads emit task events (journal append, queue,
// frame, received by the fake); events divided by the time from the first
// emit to the fake's receipt of the last. Goal: at least 20,000 per second.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/connection.h"
#include "common/json.h"
#include "platform/process.h"
#include "server/link.h"
#include "server/websocket.h"
#include "task/task_event.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Fake {
  std::filesystem::path dir, log;
  tc::platform::ChildProcess child;
  int port = 0;

  Fake() {
    char tmpl[] = "/tmp/tc-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    log = dir / "ws-log.jsonl";
    tc::platform::SpawnOptions o;
    o.argv = {"python3", std::string(TC_SOURCE_DIR) + "/tests/fake/ws_endpoint.py", "--script",
              R"({"sink": true})", "--log", log.string()};
    o.stderr_mode = tc::platform::StdioMode::Inherit;
    auto c = tc::platform::spawn_process(o);
    if (!c) throw std::runtime_error(c.error().full());
    child = std::move(*c);
    std::string line;
    pollfd p{child.stdout_fd(), POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 20000) <= 0) throw std::runtime_error("fake did not start");
      char buf[128];
      ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("fake ended");
      line.append(buf, static_cast<std::size_t>(n));
    }
    port = std::stoi(line.substr(line.find(' ') + 1));
  }
  ~Fake() {
    child.kill_group();
    (void)child.wait();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The sink summary of connection `n` (1-based).
  tc::Json summary(int n) const {
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) {
      auto v = tc::parse_json(line);
      if (v && v->value("event", "") == "sink" && v->value("conn", 0) == n) return *v;
    }
    throw std::runtime_error("no sink summary");
  }
};

// A connection to the fake with the records the run loop makes; the loop runs on this thread.
struct Connection {
  std::unique_ptr<tc::ws::WebSocket> socket;
  tc::LinkEnds ends;
  std::shared_ptr<tc::ConnectorState> state;
  std::filesystem::path dir;

  Connection(const Fake& fake, const std::string& name) {
    auto s = tc::ws::WebSocket::connect("ws://127.0.0.1:" + std::to_string(fake.port) + "/bench");
    if (!s) throw std::runtime_error(s.error().full());
    socket = std::move(*s);
    ends = tc::make_connector_link();
    dir = fake.dir / name;
    state = tc::make_connector_state(tc::journal_paths(dir), "bench-run", 1);
  }

  tc::Result<void> run() {
    auto config = std::make_shared<tc::SharedConfig>(dir / "config.json", tc::ConnectorConfig{});
    tc::RuntimeProbe probe = [](const tc::ConnectorConfig&) { return tc::Json::object(); };
    return tc::run_ws_session(config, std::move(socket), std::move(ends.receiver), ends.link, state,
                              tc::make_journal_sync_gate(), probe);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int events = argc > 1 ? std::atoi(argv[1]) : 100000;
  int samples = argc > 2 ? std::atoi(argv[2]) : 3000;
  Fake fake;

  // Latency.
  {
    Connection c(fake, "latency");
    std::thread producer([link = c.ends.link, samples] {
      for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(1ms);
        (void)tc::ws_send_json(link, tc::Json{{"type", "bench.ping"}, {"i", i}, {"bench_t", mono_ns()}});
      }
      (void)tc::ws_send_json(link, tc::Json{{"type", "bench.done"}});
    });
    auto r = c.run();
    producer.join();
    if (!r) {
      std::fprintf(stderr, "latency run failed: %s\n", r.error().full().c_str());
      return 1;
    }
    std::vector<double> ms;
    tc::Json summary = fake.summary(1);
    for (auto& v : summary["latency_ns"]) ms.push_back(v.get<double>() / 1e6);
    std::printf("queue-to-wire (read by the fake), %zu samples: median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                ms.size(), percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99), percentile(ms, 1.0));
  }

  // Throughput: the trace lines of every event go to /dev/null, as a service's standard error might.
  {
    Connection c(fake, "throughput");
    int saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::int64_t start = 0;
    std::thread producers([&] {
      start = mono_ns();
      std::vector<std::thread> threads;
      const int kThreads = 4;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = t; i < events; i += kThreads) {
            tc::Json payload = {{"role", "connector"},
                                {"content", "compiled src/module_" + std::to_string(i) +
                                                ".cpp without warnings; 3 tests passed, nothing else to report"},
                                {"source", "runtime"},
                                {"format", "text"},
                                {"display_kind", "assistant_text"},
                                {"visibility", "main"},
                                {"title", "Assistant"},
                                {"connector_command_id", "cmd-" + std::to_string(t)}};
            auto r = tc::emit_task_event(c.ends.link, *c.state, 1000 + t, "run", std::move(payload), "running");
            if (!r) std::abort();
          }
        });
      }
      for (auto& th : threads) th.join();
      (void)tc::ws_send_json(c.ends.link, tc::Json{{"type", "bench.done"}});
    });
    auto r = c.run();
    producers.join();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
    if (!r) {
      std::fprintf(stderr, "throughput run failed: %s\n", r.error().full().c_str());
      return 1;
    }
    tc::Json s = fake.summary(2);
    double seconds = static_cast<double>(s["last_ns"].get<std::int64_t>() - start) / 1e9;
    std::int64_t frames = s["frames"].get<std::int64_t>() - 1;  // without bench.done
    std::printf("end to end: %lld task events (journal append, queue, frame, received) in %.3f s: %.0f events/s\n",
                static_cast<long long>(frames), seconds, static_cast<double>(frames) / seconds);
    if (frames != events) {
      std::fprintf(stderr, "the fake received %lld of %d events\n", static_cast<long long>(frames), events);
      return 1;
    }
  }
  return 0;
}
