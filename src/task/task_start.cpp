// One task.start, on the thread of its own the connection loop started for
// it. The session lock comes first, so that two starts of one task never run
// side by side; then a command the journal already holds as completed is
// answered "completed", and any other is registered and acknowledged
// "running". Every road out of the start ends in one final acknowledgement
// (completed, failed, cancelled or busy) that is journaled before it is sent,
// so the server learns how the command ended even across a restart; a road
// that fails before it could answer is answered "failed" by the caller. The
// runtime itself runs through the adapters, into a sink that turns its lines
// into task events.
#include "task/task_start.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "journal/command_ack.h"
#include "journal/command_status.h"
#include "journal/health.h"
#include "journal/journal.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/adapters/failure.h"
#include "runtime/adapters/payloads.h"
#include "runtime/adapters/provider.h"
#include "runtime/adapters/run_contract.h"
#include "task/attachments.h"
#include "task/command_registry.h"
#include "task/connector_state.h"
#include "task/prompt.h"
#include "task/runtime_records.h"
#include "task/task_event.h"
#include "task/task_run_sink.h"
#include "workspace/workspace_probe.h"

namespace tc::task {
namespace {

constexpr const char* kSource = "tessaryn-connector";

Json queue_item_id_of(const Json& message) {
  auto it = message.find("queue_item_id");
  if (it == message.end()) return nullptr;
  auto id = json_i64(*it);
  return id ? Json(*id) : Json(nullptr);
}

// A session id that would turn into an option or break the runtime's command
// line is no session at all, so the task runs fresh with its full prompt.
std::optional<adapters::RuntimeSession> usable(std::optional<adapters::RuntimeSession> session) {
  if (session && !adapters::usable_session_id(session->runtime_session_id)) return std::nullopt;
  return session;
}

// What one start works with, so that each road stays one short block.
struct Task {
  const std::filesystem::path& config_path;
  const config::ConnectorConfig& config;
  const server::ConnectorLink& link;
  const std::shared_ptr<ConnectorState>& state;
  const TaskStart& start;
  adapters::RuntimeProvider provider;  // in force
  // Set once the command's last acknowledgement is journaled and queued.
  mutable bool answered = false;

  std::int64_t id() const { return start.task_id; }
  const std::string& command_id() const { return start.command_id; }
  std::string id_text() const { return std::to_string(id()); }
  [[nodiscard]] Result<void> record(const std::string& status) const {
    return journal::record_command_status(state->commands_path, command_id(), id(), status);
  }
  [[nodiscard]] Result<void> ack(const std::string& status, const std::optional<std::string>& reason = std::nullopt) const {
    TC_TRY(journal::record_command_ack(link, *state, id(), command_id(), status, reason));
    if (status != "running") answered = true;
    return {};
  }
  [[nodiscard]] Result<void> record_and_ack(const std::string& status) const {
    TC_TRY(record(status));
    return ack(status);
  }
  [[nodiscard]] Result<void> emit(Json payload, const std::string& status) const {
    return emit_command_event(link, *state, id(), command_id(), std::move(payload), status);
  }
  [[nodiscard]] Result<void> session_record(Json record) const {
    record["at"] = now_rfc3339_record();
    return append_task_session_record(config_path, config, id(), record);
  }
  // A session record about this command's runtime session: the command id last.
  [[nodiscard]] Result<void> command_session_record(Json record) const {
    record["connector_command_id"] = command_id();
    return session_record(std::move(record));
  }
  // A session record of this start: type and task id first.
  Json session_entry(const char* type) const {
    Json entry = Json::object();
    entry["type"] = type;
    entry["task_id"] = id();
    return entry;
  }
  void trace(const char* phase, const std::string& detail) const { write_connector_trace(command_id(), phase, detail); }

  // A connector payload of a started run.
  Json payload(const std::string& content, std::optional<std::string> display_kind = std::nullopt,
               std::optional<std::string> visibility = std::nullopt,
               std::optional<std::string> title = std::nullopt) const {
    return adapters::connector_payload({.content = content,
                              .source = kSource,
                              .runtime = provider.text,
                              .display_kind = std::move(display_kind),
                              .visibility = std::move(visibility),
                              .title = std::move(title)});
  }
};

// The road of a start that names no workspace: nothing is locked or traced.
[[nodiscard]] Result<void> start_without_workspace(const Task& t) {
  if (!t.state->command_registry.register_command(t.command_id(), t.id())) return t.ack("running");
  CommandRegistration registration(t.state->command_registry, t.command_id());
  TC_TRY(t.record("failed"));
  TC_TRY(emit_task_failure_event(t.provider, t.link, *t.state, t.id(), t.command_id(), "workspace_required",
                                 "Local workspace required",
                                 "This coding task is not bound to a local workspace. Choose or reconnect a local "
                                 "directory before sending it to the local runtime."));
  return t.ack("failed");
}

// The authorized workspace of the fingerprint when its folder is usable;
// otherwise the failure is reported and settled, and there is none.
[[nodiscard]] Result<std::optional<config::WorkspaceConfig>> check_workspace(const Task& t, const std::string& fingerprint) {
  auto workspace = config::find_workspace(t.config.workspaces, fingerprint);
  Result<void> usable_root =
      workspace ? workspace::check_workspace_root(*workspace) : Result<void>(fail(workspace.error()));
  if (usable_root) return std::optional<config::WorkspaceConfig>(std::move(*workspace));
  TC_TRY(emit_task_failure_event(t.provider, t.link, *t.state, t.id(), t.command_id(), "workspace_unavailable",
                                 "Local workspace unavailable", usable_root.error().plain()));
  TC_TRY(t.record_and_ack("failed"));
  return std::optional<config::WorkspaceConfig>();
}

[[nodiscard]] Result<void> announce(const Task& t, const config::WorkspaceConfig& workspace) {
  t.trace("task_start_workspace_matched", "task_id=" + t.id_text() + " workspace_label=" + workspace.label +
                                              " workspace_path=" + workspace.path);
  write_stderr_line("task.start workspace matched: task_id=" + t.id_text() + " workspace=" + workspace.label +
                    " path=" + workspace.path);
  Json accepted = adapters::connector_payload({.content = "connector accepted task in workspace " + workspace.label,
                                               .source = kSource,
                                               .command_id = t.command_id()});
  accepted["queue_item_id"] = t.start.queue_item_id;
  return t.emit(std::move(accepted), "running");
}

// The connector is stopping: its runtime, or the wait before it, was ended with it.
[[nodiscard]] Result<void> settle_stopped(const Task& t) {
  TC_TRY(close_command(t.link, *t.state, t.provider, t.id(), t.command_id(), connector_stopped_notice()));
  t.answered = true;
  return {};
}

// What the run is given besides the configuration.
struct Prepared {
  std::vector<adapters::TaskAttachment> attachments;
  std::optional<adapters::RuntimeSession> resume;
  std::string prompt;
};

// Attachments, the session records, the session to resume and the prompt
// (reduced when resuming, since the runtime already holds the conversation).
// None when the attachments failed; that failure is reported and settled.
[[nodiscard]] Result<std::optional<Prepared>> prepare(const Task& t, const config::WorkspaceConfig& workspace) {
  const Json& message = t.start.message;
  auto attachments = download_attachments(t.config_path, t.config, t.id(), t.command_id(), message,
                                          t.state->command_registry.stop_token());
  if (!attachments && t.state->command_registry.is_stopping()) {
    TC_TRY(settle_stopped(t));
    return std::optional<Prepared>();
  }
  if (!attachments) {
    const std::string& reason = attachments.error().plain();
    TC_TRY(t.emit(t.payload("Failed to download image attachment for local runtime: " + reason, "error", "main",
                            "Attachment download failed"),
                  "failed"));
    TC_TRY(t.record_and_ack("failed"));
    return fail("failed to download task attachments: " + reason);
  }

  Json changed = t.session_entry("workspace_changed");
  changed["workspace_fingerprint"] = *t.start.workspace_fingerprint;
  changed["label"] = workspace.label;
  TC_TRY(t.session_record(std::move(changed)));
  Json runtime = t.session_entry("runtime_changed");
  runtime["runtime_provider"] = t.provider.text;
  TC_TRY(t.session_record(std::move(runtime)));

  Prepared prepared{.attachments = std::move(*attachments)};
  if (!is_fresh_recovery(message)) {
    // The bound session, else the message's: each id checked once, where it is found.
    TC_ASSIGN(auto bound, find_bound_runtime_session(t.config_path, t.config, t.id(), t.provider));
    prepared.resume = usable(std::move(bound));
    if (!prepared.resume) prepared.resume = usable(select_resume_session(std::nullopt, message, t.provider));
  }
  std::string prompt = build_task_prompt(message, t.start.prompt, !prepared.resume);
  prompt = append_writeback_error_notes(std::move(prompt), journal::recent_writeback_errors(t.state->writeback_errors_path, t.id()));
  prepared.prompt = append_attachment_notes(std::move(prompt), t.provider.kind, prepared.attachments);
  if (prepared.resume) {
    Json attempted = t.session_entry("runtime_session_resume_attempted");
    attempted["runtime_provider"] = prepared.resume->runtime_provider;
    attempted["runtime_session_id"] = prepared.resume->runtime_session_id;
    TC_TRY(t.command_session_record(std::move(attempted)));
  }
  return std::optional<Prepared>(std::move(prepared));
}

[[nodiscard]] Result<void> settle_cancelled(const Task& t) {
  TC_TRY(t.emit(t.payload("本次本地执行已停止。", "task_cancelled", "main", "已停止本地执行"), "cancelled"));
  return t.record_and_ack("cancelled");
}

// The start is settled "completed" and the server asked to send the task
// again with its full context.
[[nodiscard]] Result<void> settle_resume_failed(const Task& t, const adapters::RuntimeSession& resume, const std::string& fingerprint,
                                  const std::string& reason, TaskSessionLock& lock,
                                  CommandRegistration& registration) {
  Json failed = t.session_entry("runtime_session_resume_failed");
  failed["runtime_provider"] = resume.runtime_provider;
  failed["runtime_session_id"] = resume.runtime_session_id;
  failed["reason"] = reason;
  TC_TRY(t.command_session_record(std::move(failed)));
  TC_TRY(t.record_and_ack("completed"));
  // The server sends the task again at once: nothing of this start may hold it back.
  registration.release();
  lock.release();
  Json p = t.payload("Runtime session resume failed; requesting full-context recovery from the backend.",
                     "runtime_session_resume_failed", "hidden", "Runtime session resume failed");
  p["runtime_session_id"] = resume.runtime_session_id;
  p["reason"] = reason;
  p["recovery_requested"] = true;
  p["recovery_mode"] = "server_redispatch_full_context";
  p["workspace_fingerprint"] = fingerprint;
  return t.emit(std::move(p), "running");
}

[[nodiscard]] Result<void> settle_failed(const Task& t, const std::string& reason) {
  Json p = t.payload(adapters::runtime_display_name(t.provider) + " execution failed: " + reason);
  p["diagnostic_status"] = adapters::classify_runtime_failure(reason);
  p["message"] = adapters::runtime_failure_hint(t.provider.kind, reason);
  TC_TRY(t.emit(std::move(p), "failed"));
  return t.record_and_ack("failed");
}

// Binds the session the run reported (or the one it resumed) for the next turn.
[[nodiscard]] Result<void> settle_completed(const Task& t, std::optional<std::string> bind) {
  if (bind) {
    Json bound = t.session_entry("runtime_session_bound");
    bound["runtime_provider"] = t.provider.text;
    bound["runtime_session_id"] = *bind;
    bound["supersedes"] = nullptr;
    TC_TRY(t.command_session_record(std::move(bound)));
    Json p = t.payload("Runtime session captured for future task resume.", "runtime_session_bound", "hidden",
                       "Runtime session bound");
    p["runtime_session_id"] = *bind;
    TC_TRY(t.emit(std::move(p), "active"));
  }
  return t.record_and_ack("completed");
}

// What throws ends the same way as what fails: out of memory, say, the
// task is still closed with its failure and final acknowledgement.
template <typename T, typename F>
Result<T> caught(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(std::string("the connector stopped on an error: ") + e.what());
  } catch (...) {
    return fail("the connector stopped on an unknown error");
  }
}

adapters::RuntimeRunResult run_runtime(const TaskStartOptions& options, const adapters::RuntimeRunRequest& request) {
  return caught<std::optional<std::string>>([&] { return options.run(request); });
}

// From the accepted event to the outcome; the caller holds lock and registration.
[[nodiscard]] Result<void> run_accepted(const Task& t, const std::string& fingerprint, const TaskStartOptions& options,
                          TaskSessionLock& lock, CommandRegistration& registration) {
  TC_ASSIGN(std::optional<config::WorkspaceConfig> workspace, check_workspace(t, fingerprint));
  if (!workspace) return {};
  TC_TRY(announce(t, *workspace));
  TC_ASSIGN(std::optional<Prepared> prepared, prepare(t, *workspace));
  if (!prepared) return {};

  const std::optional<adapters::RuntimeSession>& resume = prepared->resume;
  adapters::RuntimeRunRequest request{.config = t.config,
                            .provider = t.provider,
                            .workspace_path = workspace->path,
                            .task_id = t.id(),
                            .prompt = std::move(prepared->prompt),
                            .connector_command_id = t.command_id(),
                            .attachments = std::move(prepared->attachments),
                            .permission_override = task_runtime_permission(t.start.message),
                            .resume_session = resume,
                            .link = t.link,
                            .pending_llm = t.state->pending_llm,
                            .sink = make_task_run_sink(t.link, t.state, t.id(), t.command_id())};
  adapters::RuntimeRunResult run = run_runtime(options, request);
  t.trace("runtime_returned", "task_id=" + t.id_text() + " ok=" + (run ? "true" : "false") +
                                  " resume=" + (resume ? "true" : "false"));

  if (t.state->command_registry.is_stopping()) return settle_stopped(t);
  if (t.state->command_registry.is_cancel_requested(t.command_id())) return settle_cancelled(t);
  if (!run && resume) return settle_resume_failed(t, *resume, fingerprint, run.error().plain(), lock, registration);
  if (!run) return settle_failed(t, run.error().plain());
  std::optional<std::string> bind = *run;
  if (!bind && resume) bind = resume->runtime_session_id;
  return settle_completed(t, std::move(bind));
}

}  // namespace

Result<TaskStart> parse_task_start(Json message) {
  std::optional<std::int64_t> task_id;
  if (message.is_object())
    if (auto it = message.find("task_id"); it != message.end()) task_id = json_i64(*it);
  if (!task_id) return fail("task.start missing task_id");
  TaskStart start;
  start.task_id = *task_id;
  start.prompt = json_string_at(message, "prompt").value_or("");
  start.command_id = json_string_at(message, "connector_command_id").value_or(uuid_v4());
  start.workspace_fingerprint = json_string_at(message, "workspace_fingerprint");
  start.queue_item_id = queue_item_id_of(message);
  start.message = std::move(message);
  return start;
}

namespace {

// A start that ended in an error before its answer still gets one: closed
// as "failed" with the cause when that can be journaled; else a "failed"
// acknowledgement goes out unjournaled and the closing is journaled once
// writing works again.
void answer_failed_start(const Task& t, const Error& error) {
  const journal::JournalHealth& health = journal::journal_health();
  const bool journal_failed = health.failing();
  const std::string cause = journal_failed ? "the journal cannot be written: " + health.cause() : error.full();
  const ClosingNotice notice = journal_failed ? journal_failed_notice(cause) : start_failed_notice(cause);
  if (close_command(t.link, *t.state, t.provider, t.id(), t.command_id(), notice)) return;
  const std::string sent_cause = health.failing() ? "the journal cannot be written: " + health.cause() : cause;
  journal::send_unjournaled_command_ack(t.link, *t.state, t.id(), t.command_id(), "failed", sent_cause);
  t.state->command_registry.unsettled.add({t.id(), t.command_id(), sent_cause});
}

[[nodiscard]] Result<void> start_task(const Task& t, const TaskStartOptions& options) {
  const TaskStart& start = t.start;
  const std::filesystem::path& config_path = t.config_path;
  const config::ConnectorConfig& config = t.config;
  const std::shared_ptr<ConnectorState>& state = t.state;
  if (!start.workspace_fingerprint) return start_without_workspace(t);
  const std::string& fingerprint = *start.workspace_fingerprint;

  t.trace("task_start_received", "task_id=" + t.id_text() + " workspace_fingerprint=" + fingerprint +
                                     " prompt_chars=" + std::to_string(count_chars(start.prompt)));
  LockWait lock_wait = options.lock_wait;
  lock_wait.stop = state->command_registry.stop_token();
  TC_ASSIGN(auto acquired, acquire_task_session_lock(config_path, config, t.id(), lock_wait));
  if (!acquired && state->command_registry.is_stopping()) return settle_stopped(t);
  if (!acquired) {
    t.trace("task_start_skipped_lock_busy", "task_id=" + t.id_text());
    TC_TRY(t.record("busy"));
    return t.ack("busy", std::string("task_session_lock_busy"));
  }
  TaskSessionLock lock = std::move(*acquired);

  if (journal::latest_command_status(state->commands_path, start.command_id) == "completed") {
    t.trace("task_start_skipped_already_completed", "task_id=" + t.id_text());
    return t.ack("completed");
  }
  if (!state->command_registry.register_command(start.command_id, t.id())) return t.ack("running");
  // Declared after the lock: the command leaves the registry before the lock goes.
  CommandRegistration registration(state->command_registry, start.command_id);
  if (state->command_registry.is_stopping()) return settle_stopped(t);
  if (state->command_registry.is_cancel_requested(start.command_id)) return t.record_and_ack("cancelled");
  TC_TRY(t.record_and_ack("running"));
  return run_accepted(t, fingerprint, options, lock, registration);
}

}  // namespace

Result<void> handle_task_start(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                               const server::ConnectorLink& link, const std::shared_ptr<ConnectorState>& state,
                               const TaskStart& start, const TaskStartOptions& options) {
  Task t{config_path, config, link, state, start, adapters::runtime_provider_in_force(config.runtime.provider)};
  Result<void> done = caught<void>([&] { return start_task(t, options); });
  if (!done && !t.answered) answer_failed_start(t, done.error());
  return done;
}

Result<void> handle_task_start(const std::filesystem::path& config_path, const config::ConnectorConfig& config,
                               const server::ConnectorLink& link, const std::shared_ptr<ConnectorState>& state,
                               const Json& message, const TaskStartOptions& options) {
  TC_ASSIGN(TaskStart start, parse_task_start(message));
  return handle_task_start(config_path, config, link, state, start, options);
}

void run_task_start_thread(std::filesystem::path config_path, config::ConnectorConfig config, server::ConnectorLink link,
                           std::shared_ptr<ConnectorState> state, Result<TaskStart> start) {
  try {
    auto done = start ? handle_task_start(config_path, config, link, state, *start) : Result<void>(fail(start.error()));
    if (!done) write_stderr_line("task.start execution failed: " + done.error().plain());
  } catch (const std::exception& e) {
    write_stderr_line(std::string("task.start execution failed: ") + e.what());
  } catch (...) {
    write_stderr_line("task.start execution failed: unknown error");
  }
}

void run_task_start_thread(std::filesystem::path config_path, config::ConnectorConfig config, server::ConnectorLink link,
                           std::shared_ptr<ConnectorState> state, Json message) {
  run_task_start_thread(std::move(config_path), std::move(config), std::move(link), std::move(state),
                        parse_task_start(std::move(message)));
}

namespace {

// The task threads alive. Never destroyed: a thread still counts itself out
// while the process exits.
struct TaskThreads {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

TaskThreads& task_threads() {
  static TaskThreads* threads = new TaskThreads;
  return *threads;
}

}  // namespace

bool wait_for_task_threads(std::chrono::milliseconds limit) {
  TaskThreads& threads = task_threads();
  std::unique_lock lock(threads.mutex);
  return threads.ended.wait_for(lock, limit, [&] { return threads.running == 0; });
}

Result<void> start_task_start_thread(std::filesystem::path config_path, config::ConnectorConfig config, server::ConnectorLink link,
                                     std::shared_ptr<ConnectorState> state, Result<TaskStart> start) {
  TaskThreads& threads = task_threads();
  {
    std::lock_guard lock(threads.mutex);
    ++threads.running;
  }
  try {
    platform::start_detached([config_path = std::move(config_path), config = std::move(config),
                              link = std::move(link), state = std::move(state), start = std::move(start)]() mutable {
      // Its runtime's lines are the events the server waits for.
      platform::favour_thread_latency();
      // Everything the task holds is moved in and gone when it returns.
      run_task_start_thread(std::move(config_path), std::move(config), std::move(link), std::move(state),
                            std::move(start));
      TaskThreads& threads = task_threads();
      std::lock_guard lock(threads.mutex);
      --threads.running;
      threads.ended.notify_all();
    });
    return {};
  } catch (const std::system_error& e) {
    std::lock_guard lock(threads.mutex);
    --threads.running;
    threads.ended.notify_all();
    return fail(std::string("failed to start task thread: ") + e.what());
  }
}

}  // namespace tc::task
