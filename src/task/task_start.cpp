#include "task/task_start.h"

#include <exception>
#include <system_error>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "journal/command_ack.h"
#include "journal/journal.h"
#include "runtime/adapters/failure.h"
#include "runtime/adapters/run_contract.h"
#include "runtime/discovery/settings.h"
#include "task/attachments.h"
#include "task/command_registry.h"
#include "task/connector_state.h"
#include "task/prompt.h"
#include "task/task_event.h"
#include "workspace/probe.h"

namespace tc {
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
std::optional<RuntimeSession> usable(std::optional<RuntimeSession> session) {
  if (session && !usable_session_id(session->runtime_session_id)) return std::nullopt;
  return session;
}

// What one start works with, so that each road stays one short block.
struct Task {
  const std::filesystem::path& config_path;
  const ConnectorConfig& config;
  const ConnectorLink& link;
  ConnectorState& state;
  std::int64_t id;
  std::string command_id;
  std::string provider;  // in force

  std::string id_text() const { return std::to_string(id); }
  [[nodiscard]] Result<void> record(const std::string& status) const {
    return record_command_status(state.commands_path, command_id, id, status);
  }
  [[nodiscard]] Result<void> ack(const std::string& status, const std::optional<std::string>& reason = std::nullopt) const {
    return record_command_ack(link, state, id, command_id, status, reason);
  }
  [[nodiscard]] Result<void> record_and_ack(const std::string& status) const {
    TC_TRY(record(status));
    return ack(status);
  }
  [[nodiscard]] Result<void> emit(Json payload, const std::string& status) const {
    return emit_task_event(link, state, id, "run", std::move(payload), status);
  }
  [[nodiscard]] Result<void> session_record(Json record) const {
    record["at"] = now_rfc3339_record();
    return append_task_session_record(config_path, config, id, record);
  }
  void trace(const char* phase, const std::string& detail) const { write_connector_trace(command_id, phase, detail); }

  // The members every connector payload of a started run begins with.
  Json payload(const std::string& content) const {
    Json p = Json::object();
    p["role"] = "connector";
    p["content"] = content;
    p["source"] = kSource;
    p["runtime"] = provider;
    return p;
  }
  Json shown(Json p, const char* display_kind, const char* visibility, const char* title) const {
    p["display_kind"] = display_kind;
    p["visibility"] = visibility;
    p["title"] = title;
    return p;
  }
};

std::string full_or_reduced_prompt(const Json& message, const std::string& text, bool full,
                                   const std::vector<Json>& writeback_errors, const std::string& provider,
                                   const std::vector<TaskAttachment>& attachments) {
  std::string prompt = build_task_prompt(message, text, full);
  prompt = append_writeback_error_notes(std::move(prompt), writeback_errors);
  return append_attachment_notes(std::move(prompt), provider, attachments);
}

// The road of a start that names no workspace: nothing is locked or traced.
[[nodiscard]] Result<void> start_without_workspace(const Task& t) {
  if (!t.state.command_registry.register_command(t.command_id, t.id)) return t.ack("running");
  CommandRegistration registration(t.state.command_registry, t.command_id);
  TC_TRY(t.record("failed"));
  TC_TRY(emit_task_failure_event(t.provider, t.link, t.state, t.id, t.command_id, "workspace_required",
                                 "Local workspace required",
                                 "This coding task is not bound to a local workspace. Choose or reconnect a local "
                                 "directory before sending it to the local runtime."));
  return t.ack("failed");
}

// From the accepted event to the outcome; the caller holds lock and registration.
[[nodiscard]] Result<void> run_accepted(const Task& t, const Json& message, const std::string& fingerprint,
                          const std::string& user_text, const std::shared_ptr<ConnectorState>& state,
                          const TaskStartOptions& options, TaskSessionLock& lock,
                          CommandRegistration& registration) {
  auto workspace = find_workspace(t.config.workspaces, fingerprint);
  Result<void> usable_root = workspace ? workspace::check_workspace_root(*workspace) : Result<void>(fail(workspace.error()));
  if (!usable_root) {
    TC_TRY(emit_task_failure_event(t.provider, t.link, t.state, t.id, t.command_id, "workspace_unavailable",
                                   "Local workspace unavailable", usable_root.error().plain()));
    return t.record_and_ack("failed");
  }
  t.trace("task_start_workspace_matched", "task_id=" + t.id_text() + " workspace_label=" + workspace->label +
                                              " workspace_path=" + workspace->path);
  write_stderr_line("task.start workspace matched: task_id=" + t.id_text() + " workspace=" + workspace->label +
                    " path=" + workspace->path);
  {
    Json accepted = Json::object();
    accepted["role"] = "connector";
    accepted["content"] = "connector accepted task in workspace " + workspace->label;
    accepted["source"] = kSource;
    accepted["connector_command_id"] = t.command_id;
    accepted["queue_item_id"] = queue_item_id_of(message);
    TC_TRY(t.emit(std::move(accepted), "running"));
  }

  auto attachments = download_attachments(t.config_path, t.config, t.id, t.command_id, message);
  if (!attachments) {
    const std::string& reason = attachments.error().plain();
    Json p = t.shown(t.payload("Failed to download image attachment for local runtime: " + reason), "error", "main",
                     "Attachment download failed");
    p["connector_command_id"] = t.command_id;
    TC_TRY(t.emit(std::move(p), "failed"));
    TC_TRY(t.record_and_ack("failed"));
    return fail("failed to download task attachments: " + reason);
  }

  Json changed = Json::object();
  changed["type"] = "workspace_changed";
  changed["task_id"] = t.id;
  changed["workspace_fingerprint"] = fingerprint;
  changed["label"] = workspace->label;
  TC_TRY(t.session_record(std::move(changed)));
  Json runtime = Json::object();
  runtime["type"] = "runtime_changed";
  runtime["task_id"] = t.id;
  runtime["runtime_provider"] = t.provider;
  TC_TRY(t.session_record(std::move(runtime)));

  std::optional<RuntimeSession> resume;
  if (!is_fresh_recovery(message)) {
    TC_ASSIGN(auto bound, find_bound_runtime_session(t.config_path, t.config, t.id, t.provider));
    resume = usable(select_resume_session(usable(std::move(bound)), message, t.provider));
  }

  auto writeback_errors = recent_writeback_errors(t.state.writeback_errors_path, t.id);
  std::string prompt = full_or_reduced_prompt(message, user_text, true, writeback_errors, t.provider, *attachments);
  if (resume) {
    prompt = full_or_reduced_prompt(message, user_text, false, writeback_errors, t.provider, *attachments);
    Json attempted = Json::object();
    attempted["type"] = "runtime_session_resume_attempted";
    attempted["task_id"] = t.id;
    attempted["runtime_provider"] = resume->runtime_provider;
    attempted["runtime_session_id"] = resume->runtime_session_id;
    attempted["connector_command_id"] = t.command_id;
    TC_TRY(t.session_record(std::move(attempted)));
  }

  RuntimeRunRequest request{t.config,         workspace->path, t.id,   std::move(prompt),
                            t.command_id,     *attachments,    task_runtime_permission(message),
                            resume,           t.link,          state};
  RuntimeRunResult run = options.run(request);
  t.trace("runtime_returned", "task_id=" + t.id_text() + " ok=" + (run ? "true" : "false") +
                                  " resume=" + (resume ? "true" : "false"));

  if (t.state.command_registry.is_cancel_requested(t.command_id)) {
    Json p = t.shown(t.payload("本次本地执行已停止。"), "task_cancelled", "main", "已停止本地执行");
    p["connector_command_id"] = t.command_id;
    TC_TRY(t.emit(std::move(p), "cancelled"));
    return t.record_and_ack("cancelled");
  }
  if (!run && resume) {
    const std::string& reason = run.error().plain();
    Json failed = Json::object();
    failed["type"] = "runtime_session_resume_failed";
    failed["task_id"] = t.id;
    failed["runtime_provider"] = resume->runtime_provider;
    failed["runtime_session_id"] = resume->runtime_session_id;
    failed["reason"] = reason;
    failed["connector_command_id"] = t.command_id;
    TC_TRY(t.session_record(std::move(failed)));
    TC_TRY(t.record_and_ack("completed"));
    // The server sends the task again at once: nothing of this start may hold it back.
    registration.release();
    lock.release();
    Json p = t.shown(t.payload("Runtime session resume failed; requesting full-context recovery from the backend."),
                     "runtime_session_resume_failed", "hidden", "Runtime session resume failed");
    p["runtime_session_id"] = resume->runtime_session_id;
    p["reason"] = reason;
    p["recovery_requested"] = true;
    p["recovery_mode"] = "server_redispatch_full_context";
    p["workspace_fingerprint"] = fingerprint;
    p["connector_command_id"] = t.command_id;
    return t.emit(std::move(p), "running");
  }
  if (!run) {
    const std::string& reason = run.error().plain();
    Json p = t.payload(runtime_display_name(t.config.runtime.provider) + " execution failed: " + reason);
    p["diagnostic_status"] = classify_runtime_failure(reason);
    p["message"] = runtime_failure_hint(t.provider, reason);
    p["connector_command_id"] = t.command_id;
    TC_TRY(t.emit(std::move(p), "failed"));
    return t.record_and_ack("failed");
  }
  std::optional<std::string> bind = *run;
  if (!bind && resume) bind = resume->runtime_session_id;
  if (bind) {
    Json bound = Json::object();
    bound["type"] = "runtime_session_bound";
    bound["task_id"] = t.id;
    bound["runtime_provider"] = t.provider;
    bound["runtime_session_id"] = *bind;
    bound["supersedes"] = nullptr;
    bound["connector_command_id"] = t.command_id;
    TC_TRY(t.session_record(std::move(bound)));
    Json p = t.shown(t.payload("Runtime session captured for future task resume."), "runtime_session_bound",
                     "hidden", "Runtime session bound");
    p["runtime_session_id"] = *bind;
    p["connector_command_id"] = t.command_id;
    TC_TRY(t.emit(std::move(p), "active"));
  }
  return t.record_and_ack("completed");
}

}  // namespace

Result<void> handle_task_start(const std::filesystem::path& config_path, const ConnectorConfig& config,
                               const ConnectorLink& link, const std::shared_ptr<ConnectorState>& state,
                               const Json& message, const TaskStartOptions& options) {
  std::optional<std::int64_t> task_id;
  if (message.is_object())
    if (auto it = message.find("task_id"); it != message.end()) task_id = json_i64(*it);
  if (!task_id) return fail("task.start missing task_id");
  std::string user_text = json_string_at(message, "prompt").value_or("");
  auto given_id = json_string_at(message, "connector_command_id");
  std::string command_id = given_id ? *given_id : uuid_v4();

  Task t{config_path, config, link, *state, *task_id, command_id, effective_runtime_provider(config.runtime.provider)};
  auto fingerprint = json_string_at(message, "workspace_fingerprint");
  if (!fingerprint) return start_without_workspace(t);

  t.trace("task_start_received", "task_id=" + t.id_text() + " workspace_fingerprint=" + *fingerprint +
                                     " prompt_chars=" + std::to_string(count_chars(user_text)));
  TC_ASSIGN(auto acquired, acquire_task_session_lock(config_path, config, t.id, options.lock_wait));
  if (!acquired) {
    t.trace("task_start_skipped_lock_busy", "task_id=" + t.id_text());
    TC_TRY(t.record("busy"));
    return t.ack("busy", std::string("task_session_lock_busy"));
  }
  TaskSessionLock lock = std::move(*acquired);

  auto records = read_jsonl(state->commands_path);
  if (records && latest_command_status(*records, command_id) == "completed") {
    t.trace("task_start_skipped_already_completed", "task_id=" + t.id_text());
    return t.ack("completed");
  }
  if (!state->command_registry.register_command(command_id, t.id)) return t.ack("running");
  // Declared after the lock: the command leaves the registry before the lock goes.
  CommandRegistration registration(state->command_registry, command_id);
  if (state->command_registry.is_cancel_requested(command_id)) return t.record_and_ack("cancelled");
  TC_TRY(t.record_and_ack("running"));
  return run_accepted(t, message, *fingerprint, user_text, state, options, lock, registration);
}

void run_task_start_thread(std::filesystem::path config_path, ConnectorConfig config, ConnectorLink link,
                           std::shared_ptr<ConnectorState> state, Json message) {
  try {
    auto done = handle_task_start(config_path, config, link, state, message);
    if (!done) write_stderr_line("task.start execution failed: " + done.error().plain());
  } catch (const std::exception& e) {
    write_stderr_line(std::string("task.start execution failed: ") + e.what());
  } catch (...) {
    write_stderr_line("task.start execution failed: unknown error");
  }
}

Result<void> start_task_start_thread(std::filesystem::path config_path, ConnectorConfig config, ConnectorLink link,
                                     std::shared_ptr<ConnectorState> state, Json message) {
  try {
    std::thread(run_task_start_thread, std::move(config_path), std::move(config), std::move(link), std::move(state),
                std::move(message))
        .detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(std::string("failed to start task thread: ") + e.what());
  }
}

}  // namespace tc
