/*
 * Runs one DeepSeek-TUI turn as a child process and turns its output into task events. The entry
 * point at the end first settles the executable, its release and the session to resume, then picks
 * the model route, and only then builds the command and starts the child. While the child runs,
 * stdout lines feed both the event sink and a shared output state. That state supplies the session
 * id, the failure reason and the partial text saved when a run is cancelled or fails. The proxy
 * scope and the configuration folder are locals that must outlive the child.
 */
#include "runtime/adapters/deepseek_tui.h"

#include <filesystem>
#include <functional>

#include "common/env.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "runtime/adapters/gateway.h"
#include "llm_proxy/proxy_server.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/adapters/adapters.h"
#include "runtime/adapters/model_settings.h"
#include "runtime/adapters/payloads.h"
#include "runtime/adapters/run_contract.h"
#include "runtime/adapters/run_skeleton.h"
#include "runtime/discovery/discovery.h"
#include "runtime/discovery/settings.h"

namespace tc::adapters {
namespace {

// The run's own proxy, stopped exactly once whichever way the run ends.
class ProxyScope {
 public:
  ProxyScope() = default;
  ProxyScope(const ProxyScope&) = delete;
  ProxyScope& operator=(const ProxyScope&) = delete;
  ~ProxyScope() { stop(); }
  void hold(llm_proxy::LlmProxyHandle handle) { handle_ = std::move(handle); }
  const std::optional<llm_proxy::LlmProxyHandle>& handle() const { return handle_; }
  // Called on cancellation, after the child ends and from the destructor, so repeat calls must do
  // nothing. The flag is set even when no handle is held, hence hold() has to come before the
  // first stop().
  void stop() {
    if (handle_ && !stopped_) llm_proxy::stop_llm_proxy(*handle_);
    stopped_ = true;
  }

 private:
  // Stays empty on the gateway route, which run_deepseek_tui reads as "gateway". stop() does not
  // clear it, so the answer is the same after the proxy has gone.
  std::optional<llm_proxy::LlmProxyHandle> handle_;
  bool stopped_ = false;
};

std::optional<std::string> process_env(const char* name) { return env_value(name); }

// The id --resume takes for the session the stream reported: a redacted
// reference is looked up among the sessions the runtime keeps.
Result<std::optional<std::string>> resume_id_for(const std::optional<RuntimeSession>& session) {
  // Empty both when there is no earlier session and when its id is unusable; the next line logs
  // the second case, and either way the turn starts without --resume.
  std::optional<std::string> id = resume_session_id(session);
  if (session && !id) write_stderr_line("deepseek resume skipped: the session id cannot be passed on a command line");
  // An ordinary id, or none, passes straight through. One such as "<redacted:0123456789abcdef>" is
  // a fingerprint --resume cannot load, so it needs the lookup below.
  if (!id || !is_redacted_session_ref(*id)) return id;
  if (auto found = find_session_by_ref(*id, deepseek_session_folders())) return found;
  return fail("DeepSeek-TUI no longer keeps session " + *id);
}

// The program to start and how: its release decides the command line.
struct DeepseekProgram {
  std::filesystem::path executable;
  DeepseekLaunch launch;
  std::optional<std::string> resume_id;
};

[[nodiscard]] Result<DeepseekProgram> deepseek_program_for(const RuntimeRunRequest& request) {
  TC_ASSIGN(const std::filesystem::path executable, discovery::discover_deepseek_tui(request.config));
  // Checked before the version query and before any proxy starts, so an overlong prompt fails with
  // nothing to undo.
  TC_TRY(check_deepseek_prompt_length(request.prompt));
  // The task's failure shows the outermost text only: the cause goes into it.
  auto version = discovery::deepseek_tui_version(executable);
  if (!version)
    return fail("cannot tell which DeepSeek-TUI release " + path_text(executable) + " is: " + version.error().full());
  // Before anything starts: a session that cannot be resumed is settled as
  // a failed resume, which runs the turn fresh.
  TC_ASSIGN(std::optional<std::string> resume_id, resume_id_for(request.resume_session));
  return DeepseekProgram{executable, deepseek_launch_for(*version), std::move(resume_id)};
}

// Where the runtime's model calls go: the workbench's gateway, or the run's
// own proxy on loopback, which relays them over the connection.
struct ModelRoute {
  // Used in the log line alone; the command is built from the URL and the key.
  std::string mode_label;
  std::string base_url;
  std::string api_key;
};

// Leaves `proxy` empty on the gateway route; otherwise hands it the started proxy, so the caller's
// scope must outlive the child.
[[nodiscard]] Result<ModelRoute> model_route(const RuntimeRunRequest& request, ProxyScope& proxy) {
  const config::ConnectorConfig& config = request.config;
  ModelRoute route;
  if (uses_llm_gateway(config.runtime.env)) {
    TC_ASSIGN(route.base_url, llm_gateway_base_url(config));
    TC_ASSIGN(route.api_key, llm_gateway_token(config));
    route.mode_label = "oskel-gateway";
    return route;
  }
  TC_ASSIGN(llm_proxy::LlmProxyHandle handle,
            llm_proxy::start_llm_proxy(llm_proxy::LlmLink{request.link, request.pending_llm}, request.task_id,
                                       request.connector_command_id));
  // The URL and key are read before hold() moves the handle away; afterwards it would be a
  // moved-from object.
  route.base_url = llm_proxy::llm_proxy_base_url(handle);
  route.api_key = handle.proxy_key;
  route.mode_label = "local-proxy";
  proxy.hold(std::move(handle));
  return route;
}

ChildRun deepseek_child(const std::filesystem::path& executable, DeepseekCommand command, const std::string& cwd) {
  ChildRun run;
  // The program comes first in argv, then the arguments in the order deepseek_command gave them;
  // the prompt must remain last, after "--".
  run.spawn.argv.push_back(path_utf8(executable));
  for (std::string& arg : command.args) run.spawn.argv.push_back(std::move(arg));
  run.spawn.cwd = cwd;
  run.spawn.env_set = std::move(command.env_set);
  run.spawn.env_remove = std::move(command.env_remove);
  run.spawn.stdin_mode = platform::StdioMode::Inherit;
  run.name = "deepseek";
  run.source = "deepseek-tui";
  run.cancel_tests.at_end_of_output = true;
  // The task's failure event carries the outer message only: the cause goes to standard error.
  run.spawn_failed = [cwd](Error error) {
    // `cwd` is captured by copy because this callback leaves the function inside `run`.
    Error failed = context_spawn_deepseek_tui(std::move(error), cwd);
    write_stderr_line(failed.full());
    return failed;
  };
  return run;
}

// The runtime's standard error as one event, then the run's outcome: the
// exit status first, then what the stream reported.
[[nodiscard]] RuntimeRunResult close_deepseek_run(RunSink& sink, RuntimeKind kind, const ChildEnd& end,
                                                  const DeepseekOutputState& output,
                                                  const std::function<void(std::string_view)>& save_partial) {
  const std::string exit_text = end.status.text();
  write_stderr_line("deepseek exited: " + exit_text);

  const std::string stderr_text(trim_unicode(end.stderr_lossy_text()));
  if (!stderr_text.empty()) {
    const KeptOutput& kept = end.err.kept;
    // Logs sizes, not the text itself; the byte total is added when part of the output was
    // dropped.
    write_stderr_line("deepseek stderr: " + std::to_string(count_chars(stderr_text)) + " chars" +
                      (kept.left_out() ? " kept of " + std::to_string(kept.bytes()) + " bytes" : ""));
    Json payload = connector_payload({.content = truncate_chars(stderr_text, kRuntimeContentLimit),
                                      .source = "deepseek-tui-stderr",
                                      .display_kind = kKindError,
                                      .visibility = kVisibilityMain,
                                      .title = "本地执行输出"});
    TC_TRY(sink.emit(kEventTypeRun, std::move(payload), std::string(kStatusRunning)));
  }

  // A failing exit status wins over whatever the stream said, which then serves just as the reason
  // in the message. The partial output is saved before returning, so the next turn can continue
  // from it.
  if (runtime_exit_failed(end.status)) {
    save_partial("runtime_exit_failed");
    return fail(deepseek_exit_failure(exit_text, end.status.code, output.failure_reason()));
  }
  // Reached when the exit status is no failure: the runtime can exit with 0 and still have
  // reported a failed turn.
  if (auto failure = output.reported_failure()) {
    save_partial("runtime_reported_failure");
    return fail("deepseek-tui reported failure: " + *failure);
  }

  Json done = closing_payload({.runtime = std::string(runtime_kind_id(kind)),
                               .succeeded = true,
                               .diagnostic_status = "ready",
                               .title = "DeepSeek-TUI completed"});
  TC_TRY(sink.emit(kEventTypeRun, std::move(done), std::string(kStatusActive)));
  // Empty when the stream never named a session.
  return output.session_id;
}

}  // namespace

RuntimeRunResult run_deepseek_tui(const RuntimeRunRequest& request) {
  const std::string& command_id = request.connector_command_id;
  RunSink& sink = *request.sink;
  TC_ASSIGN(const DeepseekProgram program, deepseek_program_for(request));
  // Declared before the route is chosen, so its destructor stops the proxy on any early return
  // below.
  ProxyScope proxy;
  TC_ASSIGN(const ModelRoute route, model_route(request, proxy));

  const std::string model = discovery::effective_runtime_model(request.config);
  const std::string cwd = strip_verbatim_prefix(request.workspace_path);
  write_stderr_line("spawning deepseek runtime: " + path_text(program.executable) + " cwd=" + cwd +
                    " prompt_chars=" + std::to_string(count_chars(request.prompt)) + " llm_mode=" + route.mode_label +
                    " llm_base_url=" + redact_url(route.base_url) + " model=" + model);

  DeepseekOutputState output;
  // The result of saving is dropped on purpose: a failed save must not replace the run's own
  // outcome.
  auto save_partial = [&](std::string_view reason) {
    (void)save_partial_output(sink, output.session_id, output.partial_output, reason);
  };
  // The idle time-out comes out as 900 when the variable is unset, 60 for "60", and 3600 for "0"
  // or "5000". `gateway` is true when no proxy is held; otherwise the loopback names are added to
  // NO_PROXY.
  DeepseekCommandInputs inputs{.launch = program.launch,
                               .model = model,
                               .base_url = route.base_url,
                               .api_key = route.api_key,
                               .gateway = !proxy.handle(),
                               .idle_timeout_secs = stream_idle_timeout_secs(process_env(kStreamIdleTimeoutEnv)),
                               .workspace = cwd,
                               .prompt = request.prompt,
                               .resume_id = program.resume_id,
                               .no_proxy = process_env("NO_PROXY"),
                               .no_proxy_lower = process_env("no_proxy")};
  // Has to live until run_child returns, since the child gets the file by path and the folder goes
  // with this object. The path must be set before deepseek_command copies it into the arguments
  // and environment.
  TC_ASSIGN(const DeepseekRunConfig run_config, DeepseekRunConfig::create());
  inputs.config_path = run_config.path();
  DeepseekCommand command = deepseek_command(inputs);
  // Releases before 0.9 get no configuration text, so their file stays empty as created.
  if (!command.config_text.empty()) TC_TRY(run_config.write(command.config_text));
  ChildRun run = deepseek_child(program.executable, std::move(command), cwd);
  run.line = [&](const std::string& line) -> Result<EmitOutcome> {
    write_stderr_line("deepseek stdout: " + std::to_string(count_chars(line)) + " chars");
    auto parsed = parse_json(line);
    // Recorded before mapping, so a line that yields no event still counts towards the session id
    // and the outcome.
    if (parsed) output.observe(*parsed);
    std::optional<Json> payload = parsed ? map_deepseek_value(*parsed) : std::nullopt;
    // A line that is not JSON or maps to nothing is reported as emitted, so it does not disturb
    // the run.
    if (!payload) return EmitOutcome::Emitted;
    return emit_output_payload(sink, command_id, std::move(*payload), false);
  };
  // Cuts off model calls first, then saves the text gathered so far.
  run.cancelled = [&] {
    proxy.stop();
    save_partial("task_cancelled");
  };
  TC_ASSIGN(const ChildEnd end, run_child(sink, run));
  // Ends the proxy before the closing events are sent; after a cancellation this does nothing.
  proxy.stop();
  return close_deepseek_run(sink, request.provider.kind, end, output, save_partial);
}

}  // namespace tc::adapters
