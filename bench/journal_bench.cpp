// Cost of the reliability journal on an old installation: a journal of many
// acknowledged events and a handful of pending ones.
//
//   bench_journal_bench [EVENTS]   (default 1000000)
//
// Reports the first (cold) read, a replay pass, a pass after new appends and
// acknowledgements, journal.sync, the same over an empty journal, and the
// rate of emit_task_event (journal append and queue).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/crypto.h"
#include "journal_fixture.h"
#include "journal/journal.h"
#include "journal/sync.h"
#include "task/task_event.h"

using namespace tc;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Standard error goes to /dev/null while `f` runs (every event writes trace lines).
template <typename F>
void quietly(F&& f) {
  std::fflush(stderr);
  int saved = ::dup(2);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  f();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
}

struct Run {
  std::shared_ptr<task::ConnectorState> state;
  server::LinkEnds ends;
};

Run connect(const journal::JournalPaths& p) {
  return Run{task::make_connector_state(p, uuid_v4(), journal::next_event_seq(p)), server::make_connector_link()};
}

// Average milliseconds of `passes` replay passes (the queue drained after each).
double replay_ms(Run& run, int passes, std::size_t* sent) {
  auto t = Clock::now();
  std::size_t n = 0;
  quietly([&] {
    for (int i = 0; i < passes; ++i) {
      journal::replay_journal(run.ends.link, *run.state);
      n += run.ends.receiver.drain().size();
    }
  });
  if (sent) *sent = n / static_cast<std::size_t>(passes);
  return ms_since(t) / passes;
}

double sync_ms(Run& run, int times, std::size_t* listed) {
  auto t = Clock::now();
  for (int i = 0; i < times; ++i) {
    Json m = journal::build_journal_sync(*run.state);
    if (listed) *listed = m["events"].size() + m["command_acks"].size();
  }
  return ms_since(t) / times;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t acked = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t pending = 5;
  auto root = std::filesystem::temp_directory_path() / ("tc-journal-bench-" + std::to_string(::getpid()));
  auto big = journal::journal_paths(root / "old" / "reliability");
  // The same handful of pending records, with no history behind them.
  auto empty = journal::journal_paths(root / "new" / "reliability");

  auto t = Clock::now();
  build_journal(big, acked, pending);
  std::printf("journal: %zu acknowledged + %zu pending events (%.0f MB events.jsonl), built in %.1f s\n", acked, pending,
              std::filesystem::file_size(big.events) / 1e6, ms_since(t) / 1000);

  long rss_before = rss_kib();
  t = Clock::now();
  Run old_run = connect(big);
  std::size_t first = journal::pending_events(*old_run.state).size();
  double cold = ms_since(t);
  std::printf("first read after start, no companion file (next seq + pending): %.1f ms, %zu pending, "
              "index memory ~%ld MB\n",
              cold, first, (rss_kib() - rss_before) / 1024);
  // A restart: the companion file written by the read above serves it.
  rss_before = rss_kib();
  t = Clock::now();
  Run restarted = connect(big);
  first = journal::pending_events(*restarted.state).size();
  std::printf("first read after a restart, from the companion file: %.1f ms (goal: online < 300 ms), %zu pending, "
              "index memory ~%ld MB\n",
              ms_since(t), first, (rss_kib() - rss_before) / 1024);

  std::size_t sent = 0, listed = 0;
  replay_ms(old_run, 20, nullptr);  // warm-up: the heap settles after the first read
  double pass_old = replay_ms(old_run, 200, &sent);
  std::printf("replay pass, old journal:   %8.3f ms (%zu messages queued per pass)\n", pass_old, sent);
  build_journal(empty, 0, pending);
  Run new_run = connect(empty);
  replay_ms(new_run, 20, nullptr);
  double pass_new = replay_ms(new_run, 200, &sent);
  std::printf("replay pass, empty journal: %8.3f ms (%zu messages queued per pass)\n", pass_new, sent);

  // New activity between passes: 100 events emitted and acknowledged.
  double with_appends = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> ids;
    quietly([&] {
      for (int i = 0; i < 100; ++i) {
        (void)task::emit_task_event(old_run.ends.link, *old_run.state, 7, "run", Json{{"content", "new output"}}, std::nullopt);
      }
      for (auto& m : old_run.ends.receiver.drain()) ids.push_back(Json::parse(m.json_text)["event_id"]);
    });
    (void)journal::ack_events(*old_run.state, ids);
    with_appends += replay_ms(old_run, 1, nullptr);
  }
  std::printf("replay pass after 100 new events and acks: %.3f ms\n", with_appends / 20);

  double sync_old = sync_ms(old_run, 200, &listed);
  std::printf("journal.sync, old journal:   %8.3f ms (%zu records listed)\n", sync_old, listed);
  double sync_new = sync_ms(new_run, 200, &listed);
  std::printf("journal.sync, empty journal: %8.3f ms (%zu records listed)\n", sync_new, listed);

  // A reconnect makes a new state over the same files.
  t = Clock::now();
  Run again = connect(big);
  (void)journal::build_journal_sync(*again.state);
  std::printf("reconnect (next seq + journal.sync): %.3f ms\n", ms_since(t));

  // emit_task_event: journal append, trace lines and queue, the connection loop draining meanwhile.
  const int kEvents = 100000;
  std::atomic<bool> done{false};
  std::size_t drained = 0;
  std::thread loop([&] {
    while (!done || new_run.ends.receiver.size() > 0) {
      if (new_run.ends.receiver.recv_timeout(std::chrono::milliseconds(50))) ++drained;
      drained += new_run.ends.receiver.drain().size();
    }
  });
  Json payload = Json{{"role", "connector"}, {"content", std::string(200, 'x')}, {"display_kind", "assistant"},
                      {"connector_command_id", "cmd-1"}};
  t = Clock::now();
  quietly([&] {
    for (int i = 0; i < kEvents; ++i) (void)task::emit_task_event(new_run.ends.link, *new_run.state, 1, "run", payload, std::string("running"));
  });
  double emit_s = ms_since(t) / 1000;
  done = true;
  loop.join();
  std::printf("emit_task_event: %.0f events/s (%d events, %zu drained)\n", kEvents / emit_s, kEvents, drained);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
