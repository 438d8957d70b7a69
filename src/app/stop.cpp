#include "app/stop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "journal/journal.h"
#include "journal/sync.h"
#include "runtime/discovery/settings.h"
#include "runtime/discovery/version_run.h"
#include "runtime/adapters/provider.h"
#include "task/runtime_records.h"

namespace tc::app {
namespace {

using namespace std::chrono_literals;

// How long the runs get to close their own commands once their runtimes are
// killed, and how long what is queued then gets to go out.
constexpr auto kRunsEndWithin = 3s;
constexpr auto kQueueSentWithin = 2s;

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  // Read by the connection loop on every turn, so without the lock.
  std::atomic<bool> draining_now{false};
  bool drained = false;
  server::ConnectorLink link;
  std::shared_ptr<task::ConnectorState> state;
  std::shared_ptr<platform::WakeEvent> waker;
};

Shared& shared() {
  // Never destroyed: the stop thread may still use it while the process exits.
  static Shared* one = new Shared;
  return *one;
}

// What a run could not end in time, or what left its tree, goes by its tag;
// the commands still open are closed as stopped, on `link` and `state` when
// online, else from the journal alone.
void close_what_runs_left(const config::SharedConfig& config, const std::shared_ptr<task::CommandRegistry>& registry,
                          server::ConnectorLink link, std::shared_ptr<task::ConnectorState> state) {
  const journal::JournalPaths paths = journal::journal_paths(config::reliability_dir(config.path()));
  (void)task::end_recorded_runtimes(paths.runtime_processes);
  if (!state) {
    // Nobody sends from this queue: the next start's replay delivers what is journaled.
    link = server::make_connector_link().link;
    state = task::make_connector_state(paths, uuid_v4(), journal::next_event_seq(paths), registry);
  }
  const adapters::RuntimeProvider provider = adapters::runtime_provider_in_force(config.snapshot().runtime.provider);
  if (auto closed = task::close_interrupted_commands(link, *state, provider); !closed)
    write_stderr_line("failed to close the stopped tasks: " + closed.error().plain());
}

}  // namespace

void stop_the_runs(task::CommandRegistry& registry) {
  registry.stop_all();
  discovery::stop_probe_runs();
}

void end_once_run(const config::SharedConfig& config, const std::shared_ptr<task::CommandRegistry>& registry,
                  bool runs_left, int status) {
  if (runs_left) close_what_runs_left(config, registry, {}, nullptr);
  platform::exit_now(status);
}

RunStop& run_stop() {
  static RunStop one;
  return one;
}

void RunStop::connected(server::ConnectorLink link, std::shared_ptr<task::ConnectorState> state,
                        std::shared_ptr<platform::WakeEvent> waker) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.link = std::move(link);
  s.state = std::move(state);
  s.waker = std::move(waker);
}

void RunStop::disconnected() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.link = server::ConnectorLink{};
  s.state.reset();
  s.waker.reset();
  s.changed.notify_all();
}

bool RunStop::requested() const {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.requested;
}

bool RunStop::draining() const { return shared().draining_now.load(std::memory_order_relaxed); }

void RunStop::after_drain(std::size_t sent) {
  Shared& s = shared();
  if (!s.draining_now.load(std::memory_order_relaxed) || sent > 0) return;
  std::unique_lock lock(s.mutex);
  s.drained = true;
  s.changed.notify_all();
  for (;;) s.changed.wait(lock);
}

void RunStop::park_if_requested() {
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  if (!s.requested) return;
  for (;;) s.changed.wait(lock);
}

void RunStop::stop(platform::StopRequest request, const config::SharedConfig& config,
                   const std::shared_ptr<task::CommandRegistry>& registry) {
  const int status = platform::stop_exit_status(request);
  Shared& s = shared();
  {
    std::lock_guard lock(s.mutex);
    s.requested = true;
  }
  write_stderr_line("stopping on " + std::string(platform::stop_request_name(request)) +
                    ": ending the running tasks");
  stop_the_runs(*registry);
  for (auto end = std::chrono::steady_clock::now() + kRunsEndWithin;
       registry->active_count() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);

  server::ConnectorLink link;
  std::shared_ptr<task::ConnectorState> state;
  std::shared_ptr<platform::WakeEvent> waker;
  {
    std::lock_guard lock(s.mutex);
    link = s.link;
    state = s.state;
    waker = s.waker;
  }
  const bool online = state != nullptr;
  close_what_runs_left(config, registry, link, state);
  if (!online) platform::exit_now(status);

  // Runs that started on an earlier connection queued theirs on it.
  journal::replay_journal(link, *state);
  std::unique_lock lock(s.mutex);
  s.draining_now.store(true);
  if (waker) waker->wake();
  s.changed.wait_for(lock, kQueueSentWithin, [&] { return s.drained || !s.state; });
  platform::exit_now(status);
}

}  // namespace tc::app
