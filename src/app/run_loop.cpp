#include "app/run_loop.h"


#include <atomic>
#include <stop_token>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/connection.h"
#include "app/stop.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "journal/journal.h"
#include "journal/sync.h"
#include "server/api.h"
#include "server/link.h"
#include "server/registration.h"
#include "server/server_url.h"
#include "server/status_message.h"
#include "server/websocket.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "platform/stop_signal.h"
#include "runtime/adapters/deepseek_tui.h"
#include "runtime/adapters/provider.h"
#include "runtime/discovery/settings.h"
#include "task/runtime_records.h"
#include "task/connector_state.h"
#include "task/task_start.h"
#include "workspace/handlers.h"

namespace tc::app {
namespace {

// A connection's helper thread, its running flag and its stop request
// (for a thread that sleeps until woken).
struct Worker {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::stop_source stop_source;
  std::thread thread;

  void stop() {
    running->exchange(false);
    stop_source.request_stop();
    if (thread.joinable()) thread.join();
  }
};

template <typename Body>
[[nodiscard]] Result<void> start_worker(Worker& worker, const char* name, Body body) {
  try {
    worker.thread = std::thread([name, running = worker.running, body = std::move(body)]() mutable {
      try {
        body(*running);
      } catch (const std::exception& e) {
        write_stderr_line(std::string(name) + " thread failed: " + e.what());
      } catch (...) {
        write_stderr_line(std::string(name) + " thread failed");
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context(std::string("failed to start the ") + name + " thread"));
  }
  return {};
}

// How long a command whose end could not be journaled waits between tries.
constexpr std::chrono::milliseconds kMendPause{2000};

// What an earlier process of this connector left running: its runtimes'
// trees are ended and its commands closed as failed, before the first
// connection, so the server is never left waiting for them.
void end_interrupted_runs(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                          const std::shared_ptr<task::CommandRegistry>& registry) {
  journal::JournalPaths paths = journal::journal_paths(config::reliability_dir(config_path));
  (void)task::end_recorded_runtimes(paths.runtime_processes);
  // A killed connector's run left its configuration folder behind.
  (void)adapters::remove_stale_deepseek_folders();
  if (!std::filesystem::exists(paths.commands)) return;
  auto state = task::make_connector_state(paths, uuid_v4(), journal::next_event_seq(paths), registry);
  // Nobody sends from this queue: replay delivers what was journaled.
  server::LinkEnds ends = server::make_connector_link();
  auto closed = task::close_interrupted_commands(ends.link, *state, adapters::runtime_provider_in_force(config.runtime.provider));
  if (!closed) write_stderr_line("failed to close interrupted commands: " + closed.error().plain());
}

}  // namespace

Result<void> run_connection_attempt(const std::shared_ptr<config::SharedConfig>& shared, const server::RuntimeProbe& probe,
                                    const std::shared_ptr<task::CommandRegistry>& registry) {
  const std::filesystem::path& config_path = shared->path();
  std::filesystem::path dir = config::reliability_dir(config_path);
  // A folder that cannot be made fails each append, which the journal's
  // health reports; the connector still goes online, to answer every
  // task.start with that failure.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  journal::JournalPaths paths = journal::journal_paths(dir);
  auto state = task::make_connector_state(paths, uuid_v4(), journal::next_event_seq(paths), registry);

  config::ConnectorConfig config = shared->snapshot();
  TC_TRY(server::check_paired(config));
  std::string url = server::connector_ws_url(config);

  TC_TRY(server::sync_device(config, /*dry_run=*/false, /*quiet=*/false, probe));

  auto socket = server::ws::WebSocket::connect(url);
  if (!socket)
    return fail(std::move(socket).error().context("failed to connect connector websocket " + server::shown_ws_url(url)));

  server::LinkEnds ends = server::make_connector_link();
  write_stderr_line("connector online: " + server::device_label_or_id(config) + " (" + config.device_id +
                    ") build=" + std::string(server::kConnectorVersionText));
  TC_TRY(server::ws_send_json(ends.link, server::build_connector_status(config, probe)));
  TC_TRY(server::ws_send_json(ends.link, journal::build_journal_sync(*state)));
  auto gate = journal::make_journal_sync_gate();
  // Registration and the handshakes parsed whole certificate stores; give
  // what they freed back before the connection settles into its long idle life.
  platform::return_free_memory();

  Worker replay, watcher, mender;
  TC_TRY(start_worker(replay, "journal replay",
                      [link = ends.link, state, gate, stop = replay.stop_source.get_token()](std::atomic<bool>& running) {
                        journal::run_journal_replay_loop(link, running, *gate, *state, journal::kReplayPeriod, stop);
                      }));
  // Commands whose end could not be journaled are closed once it can be;
  // it sleeps while there are none.
  auto mending = start_worker(mender, "journal mender",
                              [link = ends.link, state, stop = mender.stop_source.get_token(),
                               provider = adapters::runtime_provider_in_force(config.runtime.provider)](std::atomic<bool>&) {
                                while (!stop.stop_requested())
                                  (void)task::close_unsettled_commands(
                                      link, *state, provider, state->command_registry.unsettled.wait_and_take(stop, kMendPause));
                              });
  if (!mending) {
    replay.stop();
    return mending;
  }
  if (!config.workspaces.empty()) {
    auto started = start_worker(watcher, "workspace watcher",
                                [link = ends.link, workspaces = config.workspaces,
                                 stop = watcher.stop_source.get_token()](std::atomic<bool>&) {
                                  workspace::run_workspace_watcher_thread(link, workspaces, stop);
                                });
    if (!started) {
      mender.stop();
      replay.stop();
      return started;
    }
  }

  Result<void> outcome = run_ws_session(shared, std::move(*socket), std::move(ends.receiver), std::move(ends.link),
                                        std::move(state), std::move(gate), probe);
  watcher.stop();
  mender.stop();
  replay.stop();
  return outcome;
}

namespace {

// Before the exit: a task that is ending (a cancel, its closing) ends first;
// one still running, or waiting before its run, is then stopped as a stop
// request stops it, and its closing goes out at the next start. Whether every
// task thread ended.
bool end_task_threads(task::CommandRegistry& registry) {
  constexpr std::chrono::seconds kEndingTasksWithin{3};
  constexpr std::chrono::seconds kStoppedTasksWithin{10};
  if (task::wait_for_task_threads(kEndingTasksWithin)) return true;
  stop_the_runs(registry);
  if (task::wait_for_task_threads(kStoppedTasksWithin)) return true;
  write_stderr_line("a task did not end before the exit");
  return false;
}

}  // namespace

std::chrono::milliseconds reconnect_pause() {
  constexpr std::uint64_t fallback = std::chrono::milliseconds(kReconnectPause).count();
  return std::chrono::milliseconds(env_plus_digits("TESSARYN_RECONNECT_PAUSE_MS", fallback, fallback));
}

Result<void> run_connector_loop(const std::filesystem::path& config_path, config::ConnectorConfig& config, bool once,
                                const server::RuntimeProbe& probe) {
  auto shared = std::make_shared<config::SharedConfig>(config_path, config);
  // One for the process: tasks and their cancellation outlive a connection.
  auto registry = std::make_shared<task::CommandRegistry>();
  // Before any thread starts, so that none of them is ended by a stop signal.
  TC_TRY(platform::watch_stop_requests(
      [shared, registry](platform::StopRequest request) { run_stop().stop(request, *shared, registry); }));
  // This thread becomes the connection loop, through which every event goes.
  platform::favour_thread_latency();
  // Orphans of a runtime's tree come back here, where they can be reaped.
  platform::become_child_subreaper();
  end_interrupted_runs(config_path, config, registry);
  // Adopted orphans that end later (a killed runtime's children) are reaped here.
  // Idle, with no child started since its last look, it sleeps until one is.
  Worker reaper;
  TC_TRY(start_worker(reaper, "process reaper", [stop = reaper.stop_source.get_token()](std::atomic<bool>& running) {
    while (running.load()) {
      const bool children_left = platform::reap_adopted_children();
      platform::wait_to_reap(children_left, std::chrono::milliseconds(500), stop);
    }
  }));
  for (;;) {
    Result<void> outcome = run_connection_attempt(shared, probe, registry);
    if (once) {
      run_stop().park_if_requested();
      const bool ended = end_task_threads(*registry);
      reaper.stop();
      // Other threads (a task that did not end, the request pool, a model-call
      // proxy) may still be at work: the exit leaves what they use in place.
      if (!outcome) write_stderr_raw(format_failure_report(outcome.error()));
      end_once_run(*shared, registry, !ended, outcome ? 0 : 1);
    }
    run_stop().park_if_requested();
    if (!outcome) write_stderr_line("connector loop error: " + outcome.error().plain());
    std::this_thread::sleep_for(reconnect_pause());
    run_stop().park_if_requested();
  }
}

Result<void> run_run_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                             const cli::connector_cmd::Run& args) {
  return run_connector_loop(config_path, config, args.once, adapters::runtime_probe_in_force());
}

}  // namespace tc::app
