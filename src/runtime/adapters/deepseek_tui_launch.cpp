#include <algorithm>
#include <filesystem>

#include "common/text.h"
#include "common/unicode.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/temp_folders.h"
#include "runtime/adapters/deepseek_tui.h"

namespace tc::adapters {
namespace {

constexpr std::uint64_t kDefaultIdleTimeout = 900;
constexpr std::uint64_t kMaxIdleTimeout = 3600;

// The host of an "http://HOST[:PORT]/..." URL, without user or port.
std::string url_host(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return ascii_lower(rest.substr(0, rest.find(']') + 1));
  return ascii_lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

std::string codewhale_twin(const std::string& deepseek_name) {
  return "CODEWHALE_" + deepseek_name.substr(std::string_view("DEEPSEEK_").size());
}

// Sets `value` under both names; the CODEWHALE_ one wins in the runtime.
void set_twins(std::map<std::string, std::string>& env, const std::string& deepseek_name, const std::string& value) {
  env[deepseek_name] = value;
  env[codewhale_twin(deepseek_name)] = value;
}

void remove_twins(std::vector<std::string>& removed, const std::string& deepseek_name) {
  removed.push_back(deepseek_name);
  removed.push_back(codewhale_twin(deepseek_name));
}

constexpr const char* kLoopbackNames[] = {"127.0.0.1", "localhost", "::1"};

// `list` ("a,b") with the loopback names it lacks added.
std::string with_loopback(const std::optional<std::string>& list) {
  std::string out = list.value_or("");
  std::vector<std::string> have;
  for (std::string_view rest = out; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    have.push_back(ascii_lower(trim_unicode(rest.substr(0, comma))));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  for (const char* name : kLoopbackNames) {
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    if (!is_blank(out) && !out.ends_with(',')) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

DeepseekLaunch deepseek_launch_for(const discovery::DeepseekVersion& version) {
  return {.bound_config = version.at_least(0, 9), .no_project_config = version.at_least(0, 9, 4)};
}

std::string toml_string(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

DeepseekCommand deepseek_command(const DeepseekCommandInputs& in) {
  DeepseekCommand cmd;
  std::map<std::string, std::string>& env = cmd.env_set;
  set_twins(env, "DEEPSEEK_PROVIDER", "openai");
  set_twins(env, "DEEPSEEK_MODEL", in.model);
  env["OPENAI_MODEL"] = in.model;
  set_twins(env, kStreamIdleTimeoutEnv, std::to_string(in.idle_timeout_secs));
  set_twins(env, "DEEPSEEK_CONFIG_PATH", in.config_path);
  // The kill switch beats any configuration, the user's own opt-out included.
  env["CODEWHALE_TELEMETRY"] = "false";
  // Neither a key of the user's nor ours where the runtime would send it to
  // another provider's own endpoint. A key the runtime takes as given
  // explicitly outranks the one its configuration binds, so none reaches it.
  for (const char* name : {"DEEPSEEK_API_KEY", "DEEPSEEK_API_KEY_SOURCE", "DEEPSEEK_CLI_API_KEY"})
    remove_twins(cmd.env_remove, name);
  // The run's key and prompts go to the proxy on loopback, never through the user's proxy.
  if (!in.gateway) {
    env["NO_PROXY"] = with_loopback(in.no_proxy ? in.no_proxy : in.no_proxy_lower);
    env["no_proxy"] = with_loopback(in.no_proxy_lower ? in.no_proxy_lower : in.no_proxy);
  }

  // The runtime refuses plain http without the flag (0.9: only off loopback).
  const bool plain_http = in.gateway && ascii_lower(in.base_url).starts_with("http://");
  const bool insecure = plain_http && (!in.launch.bound_config || !is_loopback_host(url_host(in.base_url)));
  if (insecure) {
    set_twins(env, "DEEPSEEK_ALLOW_INSECURE_HTTP", "1");
  } else {
    remove_twins(cmd.env_remove, "DEEPSEEK_ALLOW_INSECURE_HTTP");
  }

  if (!in.launch.bound_config) {
    env["OPENAI_BASE_URL"] = in.base_url;
    set_twins(env, "DEEPSEEK_BASE_URL", in.base_url);
    env["OPENAI_API_KEY"] = in.api_key;
    cmd.args = {"exec", "--auto"};
    if (in.resume_id) {
      cmd.args.push_back("--resume");
      cmd.args.push_back(*in.resume_id);
    }
    for (const char* arg : {"--output-format", "stream-json", "--"}) cmd.args.push_back(arg);
    cmd.args.push_back(in.prompt);
    return cmd;
  }

  for (const char* name : {"OPENAI_BASE_URL", "DEEPSEEK_BASE_URL", "CODEWHALE_BASE_URL", "OPENAI_API_KEY"})
    cmd.env_remove.push_back(name);
  env[kDeepseekKeyEnv] = in.api_key;
  env["CODEWHALE_MEMORY"] = "false";
  cmd.config_text = "provider = \"openai\"\n\n[providers.openai]\nbase_url = " + toml_string(in.base_url) +
                    "\nmodel = " + toml_string(in.model) + "\napi_key_env = " + toml_string(kDeepseekKeyEnv) + "\n";
  cmd.args = {"--config", in.config_path, "--workspace", in.workspace};
  if (in.launch.no_project_config) cmd.args.push_back("--no-project-config");
  // Full access, as --auto gave it before 0.9: said on the command line, no
  // configuration (a repository's own included) can narrow it. What it lets
  // outlive the run is ended with the run's process tree.
  for (const char* arg : {"--skip-onboarding", "exec", "--auto", "--sandbox", "danger-full-access",
                          "--output-format", "stream-json"})
    cmd.args.push_back(arg);
  if (in.resume_id) {
    cmd.args.push_back("--resume");
    cmd.args.push_back(*in.resume_id);
  }
  cmd.args.push_back("--");
  cmd.args.push_back(in.prompt);
  return cmd;
}

std::uint64_t stream_idle_timeout_secs(const std::optional<std::string>& value) {
  std::optional<std::uint64_t> n = value ? parse_plus_digits(*value) : std::nullopt;
  if (!n) return kDefaultIdleTimeout;
  return *n == 0 || *n > kMaxIdleTimeout ? kMaxIdleTimeout : *n;
}

Result<DeepseekRunConfig> DeepseekRunConfig::create() {
  TC_ASSIGN_CTX(platform::HeldFolder folder, platform::HeldFolder::make(kDeepseekFolderPrefix),
                "failed to create a DeepSeek-TUI config folder");
  // Removed with the folder on every way out.
  std::string path = path_utf8(folder.path() / "config.toml");
  auto created = platform::File::create_new(folder.path() / "config.toml");
  if (!created || !*created) {
    Error e = created ? Error("the file is already there") : std::move(created).error();
    return fail(std::move(e).context("failed to create a DeepSeek-TUI config file"));
  }
  return DeepseekRunConfig(std::move(folder), std::move(path));
}

Result<void> DeepseekRunConfig::write(std::string_view text) const {
  TC_ASSIGN_CTX(platform::File file, platform::File::open_append(path_from_utf8(path_)),
                "failed to write a DeepSeek-TUI config file");
  TC_TRY_CTX(file.write(text), "failed to write a DeepSeek-TUI config file");
  return {};
}

std::size_t remove_stale_deepseek_folders() { return platform::remove_stale_folders(kDeepseekFolderPrefix); }

Result<void> check_deepseek_prompt_length(const std::string& prompt) {
  if (platform::fits_one_argument(prompt)) return {};
  return fail("the prompt is " + std::to_string(prompt.size()) +
              " bytes, too long for DeepSeek-TUI, which takes it as one command-line argument of at most " +
              std::to_string(platform::max_argument_bytes() - 1) + " bytes");
}

}  // namespace tc::adapters
