/*
 * Works out the provider, command, permission and model in force by laying environment values over
 * the stored config. Provider and permission overrides are brought to a normal form, because the
 * comparisons match lower-case texts exactly; command and model overrides pass through as read.
 */
#include "runtime/discovery/settings.h"

#include <algorithm>

#include "runtime/discovery/env_text.h"

namespace tc::discovery {

std::string normalize_provider(std::string_view text) { return ascii_lower(trim_unicode(text)); }

// `deepseek` and `claude` are short forms of the long ids; Codex has none, so `codex` gives
// nullopt.
std::optional<std::string> canonical_provider(std::string_view provider) {
  if (provider == "deepseek" || provider == kDeepseekTui) return std::string(kDeepseekTui);
  if (provider == "claude" || provider == kClaudeCode) return std::string(kClaudeCode);
  if (provider == kCodexCli) return std::string(kCodexCli);
  return std::nullopt;
}

// The result is normalised but not canonical: an override of ` Claude ` gives `claude`, not
// `claude-code`, and unknown texts come through as well.
std::string effective_runtime_provider(std::string_view stored_provider) {
  if (auto value = env_setting(kRuntimeProviderEnv)) return normalize_provider(*value);
  return normalize_provider(stored_provider);
}

config::RuntimeConfig effective_runtime_config(const config::ConnectorConfig& config) {
  config::RuntimeConfig copy = config.runtime;
  // Without an override the copy keeps the stored provider exactly as written, unlike
  // effective_runtime_provider, which normalises it.
  if (auto provider = env_setting(kRuntimeProviderEnv)) copy.provider = normalize_provider(*provider);
  if (auto command = env_setting(kRuntimeCommandEnv)) copy.command = *command;
  if (auto permission = env_setting(kRuntimePermissionEnv)) {
    // A refused override is dropped silently: the stored permission stays.
    if (auto parsed = parse_runtime_permission(*permission)) copy.permission = *parsed;
  }
  return copy;
}

std::string effective_runtime_model(const config::ConnectorConfig& config) {
  if (auto model = env_setting(kRuntimeModelEnv)) return *model;
  // A blank stored model counts as none, so the trimmed result is never empty.
  if (config.runtime_model && !is_blank(*config.runtime_model))
    return std::string(trim_unicode(*config.runtime_model));
  return "deepseek-chat";
}

Result<std::string> parse_runtime_permission(std::string_view text) {
  std::string normal = ascii_lower(trim_unicode(text));
  // ` Full_Access ` becomes `full-access` here and is then accepted.
  std::replace(normal.begin(), normal.end(), '_', '-');
  // Blank text is a valid choice, not an error.
  if (normal.empty()) return std::string("default");
  if (normal == "default" || normal == "auto-review" || normal == "full-access" ||
      normal == "danger-full-access")
    return normal;
  return fail("unsupported runtime permission: " + normal +
              ". Supported values: default, auto-review, full-access");
}

namespace {

std::optional<std::string> known_display_name(std::string_view provider) {
  if (provider == "claude" || provider == kClaudeCode) return "Claude Code";
  if (provider == kCodexCli) return "CodeX CLI";
  if (provider == "deepseek" || provider == kDeepseekTui) return "DeepSeek-TUI";
  return std::nullopt;
}

}  // namespace

// An unknown or empty provider shows as DeepSeek-TUI here, while provider_display_name answers
// `local runtime` for the same text.
std::string runtime_display_name(std::string_view stored_provider) {
  return known_display_name(effective_runtime_provider(stored_provider)).value_or("DeepSeek-TUI");
}

std::string provider_display_name(std::string_view provider) {
  return known_display_name(provider).value_or("local runtime");
}

}  // namespace tc::discovery
