// DeepSeek-TUI: its command line and environment, what its stream-json lines
// become, and the partial output an interrupted run leaves for the next turn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "runtime/adapters/run_sink.h"

namespace tc::adapters {

inline constexpr const char* kStreamIdleTimeoutEnv = "DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS";

// One output line as the payload of a task event; nothing for "done",
// "session_capture" and lines that are not JSON (the tests' form).
std::optional<Json> map_deepseek_event(std::string_view line);
// The same for a line already parsed, as the run has it.
std::optional<Json> map_deepseek_value(const Json& line);

// "exec --auto [--resume ID] --output-format stream-json -- PROMPT": exec's
// prompt is positional and swallows every later word, options included.
std::vector<std::string> deepseek_tui_args(const std::string& prompt, const std::optional<std::string>& resume_id);

// The variable's value: "+"? digits, at most 3600; 900 for anything else.
// The runtime clamps it to 1..3600, so "no time-out" (0) becomes 3600.
std::uint64_t stream_idle_timeout_secs(const std::optional<std::string>& value);

// The variables set on the child. In gateway mode a plain "http://" base URL
// also gets DEEPSEEK_ALLOW_INSECURE_HTTP=1: the runtime refuses such a URL on
// any host but loopback, and the user paired with that server as it is.
// DEEPSEEK_CONFIG_PATH names `config_path`, the run's own empty configuration:
// a key saved in the user's configuration outranks OPENAI_API_KEY, and would
// both lock the connector's key out and go to the gateway itself.
std::map<std::string, std::string> deepseek_child_env(const std::string& model, const std::string& base_url,
                                                      const std::string& api_key, bool gateway,
                                                      std::uint64_t idle_timeout_secs, const std::string& config_path);

// An empty configuration file in a private folder of its own, removed with it.
class DeepseekRunConfig {
 public:
  [[nodiscard]] static Result<DeepseekRunConfig> create();
  DeepseekRunConfig(DeepseekRunConfig&& other) noexcept;
  DeepseekRunConfig& operator=(DeepseekRunConfig&&) = delete;
  DeepseekRunConfig(const DeepseekRunConfig&) = delete;
  ~DeepseekRunConfig();
  const std::string& path() const { return path_; }

 private:
  DeepseekRunConfig(std::filesystem::path folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  std::filesystem::path folder_;
  std::string path_;
};

// Fails, naming the cause, when the prompt is too long for the one command-line
// argument the runtime takes it in.
[[nodiscard]] Result<void> check_deepseek_prompt_length(const std::string& prompt);

// What a run takes from its output besides the events.
struct DeepseekOutputState {
  std::optional<std::string> session_id;        // the first non-blank one, unchanged
  std::optional<std::string> reported_failure;  // the first failure the runtime reported
  std::string partial_output;                   // the "content" texts, at most 24000 characters
  std::size_t partial_chars = 0;

  // Looks at one parsed line (top level and `meta` only).
  void observe(const Json& line);
  // Appends a "content" text; 24001 characters or more keep the last 12000.
  void keep_partial(std::string_view piece);
};

// Sends the kept output with a prompt that continues it, unless it is blank.
// Event type "run", no status.
[[nodiscard]] Result<void> save_partial_output(RunSink& sink, const std::string& command_id, const std::optional<std::string>& session_id,
                                 std::string_view kept_output, std::string_view reason);

}  // namespace tc::adapters
