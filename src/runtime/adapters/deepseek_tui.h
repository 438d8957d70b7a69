// DeepSeek-TUI: its command line and environment for the release in hand,
// the sessions it keeps, what its stream-json lines become, how a turn
// ended, and the partial output an interrupted run leaves for the next turn.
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
#include "platform/temp_folders.h"
#include "runtime/adapters/run_sink.h"
#include "runtime/discovery/deepseek_version.h"

namespace tc::adapters {

inline constexpr const char* kStreamIdleTimeoutEnv = "DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS";

// One output line as the payload of a task event; nothing for "done",
// "session_capture" and lines that are not JSON (the tests' form).
std::optional<Json> map_deepseek_event(std::string_view line);
// The same for a line already parsed, as the run has it.
std::optional<Json> map_deepseek_value(const Json& line);

// What the release in hand takes. From 0.9.0 the runtime sends no ambient
// key to an endpoint of our own: the run's configuration file binds the key
// to the endpoint through a variable it names. 0.8 refuses those flags.
struct DeepseekLaunch {
  bool bound_config = false;       // 0.9.0 and later
  bool no_project_config = false;  // 0.9.4 and later
};
DeepseekLaunch deepseek_launch_for(const discovery::DeepseekVersion& version);

// The variable the run's configuration names for the key.
inline constexpr const char* kDeepseekKeyEnv = "TESSARYN_DEEPSEEK_API_KEY";

struct DeepseekCommandInputs {
  DeepseekLaunch launch;
  std::string model;
  std::string base_url;
  std::string api_key;
  bool gateway = false;
  std::uint64_t idle_timeout_secs = 900;
  std::string config_path;
  std::string workspace;
  std::string prompt;
  std::optional<std::string> resume_id;
  // The connector's own NO_PROXY and no_proxy, extended for a run that
  // calls the proxy on loopback.
  std::optional<std::string> no_proxy;
  std::optional<std::string> no_proxy_lower;
};

struct DeepseekCommand {
  std::vector<std::string> args;  // after the program
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_remove;
  std::string config_text;  // of the run's own configuration file
};

// 0.8: "exec --auto [--resume ID] --output-format stream-json -- PROMPT"
// (exec's prompt is positional and swallows every later word, options
// included); endpoint and key in variables; an empty configuration, since a
// key saved in the user's own would outrank the one given here.
// 0.9: "--config FILE --workspace DIR [--no-project-config] --skip-onboarding
// exec --auto --sandbox danger-full-access --output-format stream-json
// [--resume ID] -- PROMPT"; the endpoint in FILE, the key only in the
// variable FILE names. An endpoint from the environment would unbind it, so
// no base URL is inherited.
// Either way each variable set is set under its CODEWHALE_ twin too (the
// twin wins in the runtime), no key is left in a variable the runtime reads
// by itself, and usage counting is off. Calls to the local proxy name the
// loopback addresses in NO_PROXY and no_proxy.
DeepseekCommand deepseek_command(const DeepseekCommandInputs& in);

// A TOML basic string holding `text`.
std::string toml_string(std::string_view text);

// The variable's value: "+"? digits, at most 3600; 900 for anything else.
// The runtime clamps it to 1..3600, so "no time-out" (0) becomes 3600.
std::uint64_t stream_idle_timeout_secs(const std::optional<std::string>& value);

// Since 0.8.64 the stream names a session "<redacted:" + 16 hex digits + ">",
// a fingerprint of its id that --resume cannot load.
bool is_redacted_session_ref(std::string_view text);
// The reference the runtime prints for session `id`.
std::string redacted_session_ref(std::string_view id);
// Where the runtime keeps its sessions as ID.json, found from the
// environment the child inherits: CODEWHALE_HOME when it is absolute, else
// ~/.codewhale (HOME, then USERPROFILE) and ~/.deepseek, whose sessions the
// runtime takes over.
std::vector<std::filesystem::path> deepseek_session_folders();
// The id of the kept session whose reference is `ref`.
std::optional<std::string> find_session_by_ref(std::string_view ref, const std::vector<std::filesystem::path>& folders);

// The run's configuration file in a private folder of its own, removed with
// it; the folder is held in use meanwhile.
class DeepseekRunConfig {
 public:
  // An empty file, as 0.8 gets it.
  [[nodiscard]] static Result<DeepseekRunConfig> create();
  [[nodiscard]] Result<void> write(std::string_view text) const;
  const std::string& path() const { return path_; }

 private:
  DeepseekRunConfig(platform::HeldFolder folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  platform::HeldFolder folder_;
  std::string path_;
};

// The names of the runs' configuration folders begin with this.
inline constexpr const char* kDeepseekFolderPrefix = "tessaryn-deepseek-";
// Removes the configuration folders that connectors killed during a run
// left behind (those no running connector holds); the count removed.
std::size_t remove_stale_deepseek_folders();

// Fails, naming the cause, when the prompt is too long for the one command-line
// argument the runtime takes it in.
[[nodiscard]] Result<void> check_deepseek_prompt_length(const std::string& prompt);

// What a run takes from its output besides the events. The runtime streams
// every error, warnings it recovers from too: a turn is told by its terminal
// metadata and the exit status, not by an error line.
struct DeepseekOutputState {
  std::optional<std::string> session_id;  // the first non-blank one, unchanged
  std::optional<std::string> last_error;  // of the last "error" line
  // Of the last metadata that ended the turn ("completed", "failed", ...).
  std::optional<std::string> terminal_status;
  std::optional<std::string> terminal_message;  // its `error` (or `message`) text
  std::string partial_output;                   // the "content" texts, at most 24000 characters
  std::size_t partial_chars = 0;

  // Looks at one parsed line (top level and `meta` only).
  void observe(const Json& line);
  // Appends a "content" text; 24001 characters or more keep the last 12000.
  void keep_partial(std::string_view piece);
  // The failure a turn that exited 0 reported: a terminal status other than
  // "completed", or, without a terminal status, an error line.
  std::optional<std::string> reported_failure() const;
  // Why a turn failed, as the runtime put it: the terminal metadata's text,
  // else the last error line.
  std::optional<std::string> failure_reason() const;
};

// The error of a run that exited with `status`, with the runtime's reason.
// Exit 75 is the runtime's network or time-out failure.
std::string deepseek_exit_failure(const std::string& exit_text, std::optional<int> code,
                                  const std::optional<std::string>& reason);

// Sends the kept output with a prompt that continues it, unless it is blank.
// Event type "run", no status.
[[nodiscard]] Result<void> save_partial_output(RunSink& sink, const std::optional<std::string>& session_id,
                                 std::string_view kept_output, std::string_view reason);

}  // namespace tc::adapters
