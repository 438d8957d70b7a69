#include "runtime/adapters/deepseek_tui.h"

#include <cstdlib>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "llm_proxy/gateway.h"
#include "llm_proxy/proxy_server.h"
#include "runtime/adapters/adapters.h"
#include "runtime/adapters/model_settings.h"
#include "runtime/adapters/payloads.h"
#include "runtime/adapters/run_contract.h"
#include "runtime/discovery/discovery.h"
#include "runtime/discovery/settings.h"
#include "task/connector_state.h"

namespace tc {
namespace {

constexpr std::uint64_t kDefaultIdleTimeout = 900;
constexpr std::uint64_t kMaxIdleTimeout = 3600;

// The run's own proxy, stopped exactly once whichever way the run ends.
class ProxyScope {
 public:
  ProxyScope() = default;
  ProxyScope(const ProxyScope&) = delete;
  ProxyScope& operator=(const ProxyScope&) = delete;
  ~ProxyScope() { stop(); }
  void hold(LlmProxyHandle handle) { handle_ = std::move(handle); }
  const std::optional<LlmProxyHandle>& handle() const { return handle_; }
  void stop() {
    if (handle_ && !stopped_) stop_llm_proxy(*handle_);
    stopped_ = true;
  }

 private:
  std::optional<LlmProxyHandle> handle_;
  bool stopped_ = false;
};

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::vector<std::string> deepseek_tui_args(const std::string& prompt, const std::optional<std::string>& resume_id) {
  std::vector<std::string> args{"exec", "--auto"};
  if (resume_id) {
    args.push_back("--resume");
    args.push_back(*resume_id);
  }
  for (const char* arg : {"--output-format", "stream-json", "--prompt"}) args.push_back(arg);
  args.push_back(prompt);
  return args;
}

std::uint64_t stream_idle_timeout_secs(const std::optional<std::string>& value) {
  std::optional<std::uint64_t> n = value ? parse_plus_digits(*value) : std::nullopt;
  return std::min(n.value_or(kDefaultIdleTimeout), kMaxIdleTimeout);
}

RuntimeRunResult run_deepseek_tui(const RuntimeRunRequest& request) {
  const ConnectorConfig& config = request.config;
  const std::string& command_id = request.connector_command_id;
  ConnectorState& state = *request.state;
  const RunEvents events{request.link, state, request.task_id, command_id};

  TC_ASSIGN(const std::filesystem::path executable, discover_deepseek_tui(config));

  // Declared before the proxy: on an early way out the proxy stops first,
  // then the child is killed and reaped and its registration released.
  std::optional<RuntimeChild> child;
  ProxyScope proxy;
  std::string mode_label, base_url, api_key;
  if (uses_llm_gateway(config.runtime.env)) {
    TC_ASSIGN(base_url, llm_gateway_base_url(config));
    TC_ASSIGN(api_key, llm_gateway_token(config));
    mode_label = "oskel-gateway";
  } else {
    TC_ASSIGN(LlmProxyHandle handle, start_llm_proxy(LlmLink{request.link, request.state->pending_llm}, request.task_id, command_id));
    base_url = llm_proxy_base_url(handle);
    api_key = handle.proxy_key;
    mode_label = "local-proxy";
    proxy.hold(std::move(handle));
  }

  const std::string model = effective_runtime_model(config);
  const std::string cwd = strip_verbatim_prefix(request.workspace_path);
  write_stderr_line("spawning deepseek runtime: " + display_path(executable) + " cwd=" + cwd +
                    " prompt_chars=" + std::to_string(count_chars(request.prompt)) + " llm_mode=" + mode_label +
                    " llm_base_url=" + redact_url(base_url) + " model=" + model);

  std::optional<std::string> resume_id = resume_session_id(request.resume_session);
  if (request.resume_session && !resume_id)
    write_stderr_line("deepseek resume skipped: the session id cannot be passed on a command line");

  platform::SpawnOptions spawn;
  spawn.argv.push_back(executable.string());
  for (std::string& arg : deepseek_tui_args(request.prompt, resume_id)) spawn.argv.push_back(std::move(arg));
  spawn.cwd = cwd;
  spawn.env_set = {
      {"DEEPSEEK_PROVIDER", "openai"},
      {"DEEPSEEK_MODEL", model},
      {"OPENAI_MODEL", model},
      {"OPENAI_BASE_URL", base_url},
      {"DEEPSEEK_BASE_URL", base_url},
      {"OPENAI_API_KEY", api_key},
      {"DEEPSEEK_API_KEY", api_key},
      {kStreamIdleTimeoutEnv, std::to_string(stream_idle_timeout_secs(process_env(kStreamIdleTimeoutEnv)))},
  };
  spawn.stdin_mode = platform::StdioMode::Inherit;
  spawn.stdout_mode = platform::StdioMode::Pipe;
  spawn.stderr_mode = platform::StdioMode::Pipe;
  auto started = platform::spawn_process(spawn);
  if (!started) return fail(context_spawn_deepseek_tui(std::move(started).error(), cwd));
  child.emplace(std::move(*started));
  child->track(state, command_id);

  const int stdout_fd = child->process().take_stdout_fd();
  if (stdout_fd < 0) return fail("missing deepseek stdout");
  LineReader lines(stdout_fd);
  // Drained alongside standard output so a chatty child never blocks on it.
  std::optional<OutputReader> stderr_reader;
  if (int fd = child->process().take_stderr_fd(); fd >= 0) {
    TC_ASSIGN(OutputReader reader, OutputReader::start(fd));
    stderr_reader.emplace(std::move(reader));
  }

  DeepseekOutputState output;
  auto cancelled_run = [&]() -> RuntimeRunResult {
    child->kill_and_reap();
    proxy.stop();
    (void)save_partial_output(request.link, state, request.task_id, command_id, output.session_id,
                              output.partial_output, "task_cancelled");
    return fail(std::string(kTaskCancelledByUser));
  };

  for (;;) {
    auto next = lines.next_line();
    if (events.cancelled()) return cancelled_run();
    if (!next) return fail(std::move(next).error().context("failed to read deepseek stdout"));
    if (!*next) break;
    if (events.cancelled()) return cancelled_run();
    const std::string& line = **next;
    if (is_blank(line)) continue;
    write_stderr_line("deepseek stdout: " + std::to_string(count_chars(line)) + " chars");

    auto parsed = parse_json(line);
    if (parsed) output.observe(*parsed);
    std::optional<Json> payload = parsed ? map_deepseek_value(*parsed) : std::nullopt;
    if (!payload) continue;
    TC_ASSIGN(EmitOutcome outcome, emit_output_payload(events, std::move(*payload), false));
    if (outcome == EmitOutcome::Cancelled) return cancelled_run();
  }

  lines.close();
  if (events.cancelled()) return cancelled_run();
  TC_ASSIGN(const platform::ExitStatus status, child->wait());
  const std::string stderr_bytes = stderr_reader ? stderr_reader->join_bytes() : std::string();
  proxy.stop();

  if (events.cancelled()) {
    (void)save_partial_output(request.link, state, request.task_id, command_id, output.session_id,
                              output.partial_output, "task_cancelled");
    return fail(std::string(kTaskCancelledByUser));
  }

  const std::string exit_text = runtime_exit_text(status);
  write_stderr_line("deepseek exited: " + exit_text);

  const std::string stderr_text(trim_unicode(to_valid_utf8(stderr_bytes)));
  if (!stderr_text.empty()) {
    write_stderr_line("deepseek stderr: " + std::to_string(count_chars(stderr_text)) + " chars");
    Json payload = Json::object();
    payload["role"] = "connector";
    payload["content"] = truncate_chars(stderr_text, kRuntimeContentLimit);
    payload["source"] = "deepseek-tui-stderr";
    payload["display_kind"] = kKindError;
    payload["visibility"] = kVisibilityMain;
    payload["title"] = "本地执行输出";
    payload["connector_command_id"] = command_id;
    TC_TRY(events.emit(kEventTypeRun, std::move(payload), std::string(kStatusRunning)));
  }

  if (runtime_exit_failed(status)) {
    (void)save_partial_output(request.link, state, request.task_id, command_id, output.session_id,
                              output.partial_output, "runtime_exit_failed");
    return fail("deepseek-tui exited with " + exit_text);
  }
  if (output.reported_failure) {
    (void)save_partial_output(request.link, state, request.task_id, command_id, output.session_id,
                              output.partial_output, "runtime_reported_failure");
    return fail("deepseek-tui reported failure: " + *output.reported_failure);
  }

  Json done = Json::object();
  done["role"] = "connector";
  done["source"] = "deepseek-tui";
  done["runtime"] = "deepseek-tui";
  done["content"] = "";
  done["status"] = "completed";
  done["diagnostic_status"] = "ready";
  done["display_kind"] = kKindTaskFinished;
  done["visibility"] = kVisibilityHidden;
  done["title"] = "DeepSeek-TUI completed";
  done["connector_command_id"] = command_id;
  TC_TRY(events.emit(kEventTypeRun, std::move(done), std::string(kStatusActive)));
  return output.session_id;
}

}  // namespace tc
