#include "runtime/adapters/deepseek_tui.h"

#include <filesystem>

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

constexpr std::uint64_t kDefaultIdleTimeout = 900;
constexpr std::uint64_t kMaxIdleTimeout = 3600;

// The run's own proxy, stopped exactly once whichever way the run ends.
class ProxyScope {
 public:
  ProxyScope() = default;
  ProxyScope(const ProxyScope&) = delete;
  ProxyScope& operator=(const ProxyScope&) = delete;
  ~ProxyScope() { stop(); }
  void hold(llm_proxy::LlmProxyHandle handle) { handle_ = std::move(handle); }
  const std::optional<llm_proxy::LlmProxyHandle>& handle() const { return handle_; }
  void stop() {
    if (handle_ && !stopped_) llm_proxy::stop_llm_proxy(*handle_);
    stopped_ = true;
  }

 private:
  std::optional<llm_proxy::LlmProxyHandle> handle_;
  bool stopped_ = false;
};

std::optional<std::string> process_env(const char* name) { return env_value(name); }

}  // namespace

std::vector<std::string> deepseek_tui_args(const std::string& prompt, const std::optional<std::string>& resume_id) {
  std::vector<std::string> args{"exec", "--auto"};
  if (resume_id) {
    args.push_back("--resume");
    args.push_back(*resume_id);
  }
  for (const char* arg : {"--output-format", "stream-json", "--"}) args.push_back(arg);
  args.push_back(prompt);
  return args;
}

std::map<std::string, std::string> deepseek_child_env(const std::string& model, const std::string& base_url,
                                                      const std::string& api_key, bool gateway,
                                                      std::uint64_t idle_timeout_secs, const std::string& config_path) {
  std::map<std::string, std::string> env{
      {"DEEPSEEK_PROVIDER", "openai"},
      {"DEEPSEEK_MODEL", model},
      {"OPENAI_MODEL", model},
      {"OPENAI_BASE_URL", base_url},
      {"DEEPSEEK_BASE_URL", base_url},
      {"OPENAI_API_KEY", api_key},
      {"DEEPSEEK_API_KEY", api_key},
      {kStreamIdleTimeoutEnv, std::to_string(idle_timeout_secs)},
      {"DEEPSEEK_CONFIG_PATH", config_path},
  };
  if (gateway && ascii_lower(base_url).starts_with("http://")) env["DEEPSEEK_ALLOW_INSECURE_HTTP"] = "1";
  return env;
}

Result<DeepseekRunConfig> DeepseekRunConfig::create() {
  TC_ASSIGN_CTX(std::filesystem::path folder, platform::make_temp_folder("tessaryn-deepseek-"),
                "failed to create a DeepSeek-TUI config folder");
  std::filesystem::path path = folder / "config.toml";
  auto created = platform::File::create_new(path);
  if (!created || !*created) {
    Error e = created ? Error("the file is already there") : std::move(created).error();
    std::error_code ec;
    std::filesystem::remove(folder, ec);
    return fail(std::move(e).context("failed to create a DeepSeek-TUI config file"));
  }
  return DeepseekRunConfig(std::move(folder), platform::system_text(path));
}

DeepseekRunConfig::DeepseekRunConfig(DeepseekRunConfig&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  other.folder_.clear();
}

DeepseekRunConfig::~DeepseekRunConfig() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

Result<void> check_deepseek_prompt_length(const std::string& prompt) {
  if (platform::fits_one_argument(prompt)) return {};
  return fail("the prompt is " + std::to_string(prompt.size()) +
              " bytes, too long for DeepSeek-TUI, which takes it as one command-line argument of at most " +
              std::to_string(platform::max_argument_bytes() - 1) + " bytes");
}

std::uint64_t stream_idle_timeout_secs(const std::optional<std::string>& value) {
  std::optional<std::uint64_t> n = value ? parse_plus_digits(*value) : std::nullopt;
  if (!n) return kDefaultIdleTimeout;
  return *n == 0 || *n > kMaxIdleTimeout ? kMaxIdleTimeout : *n;
}

RuntimeRunResult run_deepseek_tui(const RuntimeRunRequest& request) {
  const config::ConnectorConfig& config = request.config;
  const std::string& command_id = request.connector_command_id;
  RunSink& sink = *request.sink;

  TC_ASSIGN(const std::filesystem::path executable, discovery::discover_deepseek_tui(config));
  TC_TRY(check_deepseek_prompt_length(request.prompt));

  ProxyScope proxy;
  std::string mode_label, base_url, api_key;
  if (uses_llm_gateway(config.runtime.env)) {
    TC_ASSIGN(base_url, llm_gateway_base_url(config));
    TC_ASSIGN(api_key, llm_gateway_token(config));
    mode_label = "oskel-gateway";
  } else {
    TC_ASSIGN(llm_proxy::LlmProxyHandle handle, llm_proxy::start_llm_proxy(llm_proxy::LlmLink{request.link, request.pending_llm}, request.task_id, command_id));
    base_url = llm_proxy::llm_proxy_base_url(handle);
    api_key = handle.proxy_key;
    mode_label = "local-proxy";
    proxy.hold(std::move(handle));
  }

  const std::string model = discovery::effective_runtime_model(config);
  const std::string cwd = strip_verbatim_prefix(request.workspace_path);
  write_stderr_line("spawning deepseek runtime: " + path_text(executable) + " cwd=" + cwd +
                    " prompt_chars=" + std::to_string(count_chars(request.prompt)) + " llm_mode=" + mode_label +
                    " llm_base_url=" + redact_url(base_url) + " model=" + model);

  std::optional<std::string> resume_id = resume_session_id(request.resume_session);
  if (request.resume_session && !resume_id)
    write_stderr_line("deepseek resume skipped: the session id cannot be passed on a command line");

  DeepseekOutputState output;
  auto save_partial = [&](std::string_view reason) {
    (void)save_partial_output(sink, command_id, output.session_id, output.partial_output, reason);
  };
  ChildRun run;
  run.spawn.argv.push_back(executable.string());
  for (std::string& arg : deepseek_tui_args(request.prompt, resume_id)) run.spawn.argv.push_back(std::move(arg));
  run.spawn.cwd = cwd;
  TC_ASSIGN(const DeepseekRunConfig run_config, DeepseekRunConfig::create());
  run.spawn.env_set = deepseek_child_env(model, base_url, api_key, !proxy.handle(),
                                         stream_idle_timeout_secs(process_env(kStreamIdleTimeoutEnv)),
                                         run_config.path());
  run.spawn.stdin_mode = platform::StdioMode::Inherit;
  run.name = "deepseek";
  run.cancel_tests.at_end_of_output = true;
  run.spawn_failed = [&](Error error) { return context_spawn_deepseek_tui(std::move(error), cwd); };
  run.line = [&](const std::string& line) -> Result<EmitOutcome> {
    write_stderr_line("deepseek stdout: " + std::to_string(count_chars(line)) + " chars");
    auto parsed = parse_json(line);
    if (parsed) output.observe(*parsed);
    std::optional<Json> payload = parsed ? map_deepseek_value(*parsed) : std::nullopt;
    if (!payload) return EmitOutcome::Emitted;
    return emit_output_payload(sink, command_id, std::move(*payload), false);
  };
  run.cancelled = [&] {
    proxy.stop();
    save_partial("task_cancelled");
  };
  TC_ASSIGN(const ChildEnd end, run_child(sink, run));
  proxy.stop();

  const std::string exit_text = end.status.text();
  write_stderr_line("deepseek exited: " + exit_text);

  const std::string stderr_text(trim_unicode(to_valid_utf8(end.stderr_bytes)));
  if (!stderr_text.empty()) {
    write_stderr_line("deepseek stderr: " + std::to_string(count_chars(stderr_text)) + " chars");
    Json payload = connector_payload({.content = truncate_chars(stderr_text, kRuntimeContentLimit),
                                      .source = "deepseek-tui-stderr",
                                      .display_kind = kKindError,
                                      .visibility = kVisibilityMain,
                                      .title = "本地执行输出"});
    payload["connector_command_id"] = command_id;
    TC_TRY(sink.emit(kEventTypeRun, std::move(payload), std::string(kStatusRunning)));
  }

  if (runtime_exit_failed(end.status)) {
    save_partial("runtime_exit_failed");
    return fail("deepseek-tui exited with " + exit_text);
  }
  if (output.reported_failure) {
    save_partial("runtime_reported_failure");
    return fail("deepseek-tui reported failure: " + *output.reported_failure);
  }

  Json done = closing_payload({.runtime = "deepseek-tui",
                               .succeeded = true,
                               .diagnostic_status = "ready",
                               .title = "DeepSeek-TUI completed"});
  done["connector_command_id"] = command_id;
  TC_TRY(sink.emit(kEventTypeRun, std::move(done), std::string(kStatusActive)));
  return output.session_id;
}

}  // namespace tc::adapters
