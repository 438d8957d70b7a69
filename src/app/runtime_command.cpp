/*
 * Turns a runtime choice into the stored runtime settings, either from the command line or from a
 * switch asked for by provider name alone. Both paths first stage the choice, which checks it and
 * may search for the command without touching the configuration, and then store it in memory and
 * on disk. A switch goes further: it keeps the previous settings, probes the new runtime and puts
 * the old ones back unless the probe says it is ready. The trace texts at the end describe such a
 * switch when requested, completed or failed.
 */
#include "app/runtime_command.h"

#include <filesystem>
#include <map>
#include <system_error>
#include <variant>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "runtime/adapters/runtime_status.h"
#include "runtime/discovery/discovery.h"
#include "runtime/discovery/env_text.h"
#include "runtime/discovery/search_path.h"
#include "runtime/discovery/settings.h"

namespace tc::app {
namespace {

// A command with a folder in it names a file from the current folder now;
// the run starts it from the workspace, so what is kept is the absolute path.
// A bare name stays a name, looked up in the search folders.
std::string stored_command(const std::string& given) {
  const std::filesystem::path path = path_from_utf8(trim_unicode(given));
  std::error_code ec;
  // From /home/u, "./bin/tool" becomes "/home/u/bin/tool", while "tool" has no parent path and is
  // returned as given. If the current folder cannot be resolved, the given text is kept too.
  if (!path.has_parent_path() || path.is_absolute()) return given;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? given : path_utf8(absolute.lexically_normal());
}

}  // namespace

// Any failure here, such as an unknown provider, a malformed env pair, a failed discovery or a bad
// permission, returns before a configuration is changed.
Result<StagedRuntime> stage_runtime_set(const cli::runtime_cmd::Set& args) {
  std::string normal = discovery::normalize_provider(args.provider);
  auto canonical = discovery::canonical_provider(normal);
  if (!canonical) return fail("unsupported runtime provider: " + normal);
  TC_ASSIGN(auto env, parse_runtime_env(args.env));

  std::optional<std::string> command;
  bool detected = false;
  // A blank command counts as none given. Discovery then runs for two providers only; for the
  // others the command stays unset.
  if (args.command && !is_blank(*args.command)) {
    command = stored_command(*args.command);
  } else if (*canonical == discovery::kClaudeCode) {
    TC_ASSIGN(auto path, discovery::discover_claude_code(std::nullopt));
    command = path_text(path);
    detected = true;
  } else if (*canonical == discovery::kCodexCli) {
    TC_ASSIGN(auto path, discovery::discover_codex_cli(std::nullopt));
    command = path_text(path);
    detected = true;
  }
  // The mode is only trimmed here, whereas the permission is parsed and can refuse the request.
  std::string mode(trim_unicode(args.mode));
  TC_ASSIGN(std::string permission, discovery::parse_runtime_permission(args.permission));
  return StagedRuntime{config::RuntimeConfig{*canonical, command, args.args, std::move(env), mode, permission}, detected};
}

// Changes the configuration in memory before saving it, so after a failed save memory already
// holds the new settings; begin_runtime_switch relies on its own copy to undo that.
Result<void> store_runtime_set(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                               StagedRuntime staged) {
  // Copied first, because the next line moves the runtime settings out of staged; the detected
  // flag is not moved and stays readable.
  const std::string provider = staged.runtime.provider;
  config.runtime = std::move(staged.runtime);
  TC_TRY(config::save_config(config_path, config));
  write_stdout("runtime provider set to " + provider + (staged.detected ? " (command auto-detected)" : "") + "\n");
  return {};
}

namespace {

[[nodiscard]] Result<void> runtime_set(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                         const cli::runtime_cmd::Set& args) {
  TC_ASSIGN(StagedRuntime staged, stage_runtime_set(args));
  return store_runtime_set(config_path, config, std::move(staged));
}

[[nodiscard]] Result<void> runtime_default(const std::filesystem::path& config_path, config::ConnectorConfig& config) {
  // Replaces the whole runtime section, so a custom command, arguments and environment go along
  // with the provider.
  config.runtime = config::default_runtime_config();
  TC_TRY(config::save_config(config_path, config));
  write_stdout("runtime provider reset to deepseek-tui\n");
  return {};
}

[[nodiscard]] Result<void> runtime_probe(const config::ConnectorConfig& config, const cli::runtime_cmd::Probe& args) {
  Json status = adapters::probe_runtime(config);
  if (args.json) {
    write_stdout(dump_pretty(status) + "\n");
    return {};
  }
  // A key that is missing or holds something other than text gives the fallback, so a partial
  // status still prints a line.
  auto text_at = [&](const char* key, const char* fallback) {
    auto it = status.find(key);
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  // Builds, for instance, "name: ready (1.2) - note"; the version needs an available runtime, the
  // message is added whatever the status.
  std::string line = text_at("provider", "runtime") + ": " + text_at("status", "unknown");
  // A ready runtime shows the release that answers.
  if (auto it = status.find("version"); status.value("available", false) && it != status.end() && it->is_string())
    line += " (" + it->get<std::string>() + ")";
  if (auto it = status.find("message"); it != status.end() && it->is_string())
    line += " - " + it->get<std::string>();
  write_stdout(line + "\n");
  return {};
}

// Gives the traces a visible placeholder when the provider is absent or normalizes to nothing.
std::string trace_provider(const std::optional<std::string>& provider) {
  std::string normal = provider ? discovery::normalize_provider(*provider) : std::string();
  return normal.empty() ? "<missing>" : normal;
}

}  // namespace

Result<std::map<std::string, std::string>> parse_runtime_env(const std::vector<std::string>& pairs) {
  std::map<std::string, std::string> env;
  for (const auto& pair : pairs) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) return fail("runtime env must be KEY=VALUE: " + pair);
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c". The key is trimmed, the value
    // is kept exactly, and a repeated key takes the last value.
    env[std::string(trim_unicode(std::string_view(pair).substr(0, eq)))] = pair.substr(eq + 1);
  }
  return env;
}

Result<void> run_runtime_command(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                 const cli::RuntimeArgs& args) {
  if (auto* set = std::get_if<cli::runtime_cmd::Set>(&args.command)) return runtime_set(config_path, config, *set);
  if (std::holds_alternative<cli::runtime_cmd::Default>(args.command)) return runtime_default(config_path, config);
  return runtime_probe(config, std::get<cli::runtime_cmd::Probe>(args.command));
}

// No command is set, so staging has to discover one for the providers that support it.
Result<StagedRuntime> stage_runtime_switch(const std::optional<std::string>& provider) {
  if (!provider) return fail("runtime.set missing provider");
  cli::runtime_cmd::Set set;
  set.provider = *provider;
  set.mode = "exec";
  set.permission = "full-access";
  return stage_runtime_set(set);
}

// On success returns the replaced settings, which finish_runtime_switch needs for its rollback.
Result<config::RuntimeConfig> begin_runtime_switch(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                           StagedRuntime staged) {
  config::RuntimeConfig previous = config.runtime;
  if (auto done = store_runtime_set(config_path, config, std::move(staged)); !done) {
    // A failed save leaves the file with the old settings; keep memory in step with it.
    config.runtime = std::move(previous);
    return fail(std::move(done).error());
  }
  return previous;
}

Result<Json> finish_runtime_switch(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                                   config::RuntimeConfig previous, Json status) {
  // Only the exact text "ready" keeps the switch; a missing status counts as not ready.
  if (auto it = status.find("status"); it != status.end() && *it == "ready") return status;
  config.runtime = std::move(previous);
  // If saving the restored settings fails, that error is returned in place of the probe's message.
  TC_TRY(config::save_config(config_path, config));
  auto message = status.find("message");
  if (message != status.end() && message->is_string()) return fail(message->get<std::string>());
  return fail("runtime is not ready after switch");
}

Result<Json> switch_runtime(const std::filesystem::path& config_path, config::ConnectorConfig& config,
                            const std::optional<std::string>& provider) {
  TC_ASSIGN(StagedRuntime staged, stage_runtime_switch(provider));
  TC_ASSIGN(config::RuntimeConfig previous, begin_runtime_switch(config_path, config, std::move(staged)));
  // Must run between begin and finish: the probe reads the configuration, which now holds the new
  // runtime.
  Json status = adapters::probe_runtime(config);
  return finish_runtime_switch(config_path, config, std::move(previous), std::move(status));
}

// Call it before the switch is stored, or current_provider will already show the new one.
std::string runtime_switch_requested_detail(const config::ConnectorConfig& config,
                                            const std::optional<std::string>& provider) {
  return "provider=" + trace_provider(provider) +
         " cli=" + discovery::provider_display_name(provider ? discovery::normalize_provider(*provider) : std::string()) +
         " current_provider=" + discovery::effective_runtime_provider(config.runtime.provider);
}

// Takes the provider and status from the probe's answer, with empty text for what it lacks, and
// tells only whether a command is set, not which.
std::string runtime_switch_completed_detail(const config::ConnectorConfig& config, const Json& status) {
  auto text_at = [&](const char* key) {
    auto it = status.find(key);
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string provider = text_at("provider");
  return "provider=" + provider + " cli=" + discovery::provider_display_name(provider) + " status=" + text_at("status") +
         " command_configured=" + (config.runtime.command ? "true" : "false");
}

std::string runtime_switch_failed_detail(const std::optional<std::string>& provider, const Error& error) {
  return "provider=" + trace_provider(provider) +
         " cli=" + discovery::provider_display_name(provider ? discovery::normalize_provider(*provider) : std::string()) +
         " error=" + error.plain();
}

}  // namespace tc::app
