// Which runtime is in force, with which command, permission mode and model:
// the stored settings with the environment overrides applied. The
// environment is read afresh at every call; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace tc::discovery {

inline constexpr const char* kRuntimeProviderEnv = "TESSARYN_CONNECTOR_RUNTIME_PROVIDER";
inline constexpr const char* kRuntimeCommandEnv = "TESSARYN_CONNECTOR_RUNTIME_COMMAND";
inline constexpr const char* kRuntimePermissionEnv = "TESSARYN_CONNECTOR_RUNTIME_PERMISSION";
inline constexpr const char* kRuntimeModelEnv = "TESSARYN_CONNECTOR_RUNTIME_MODEL";

inline constexpr std::string_view kDeepseekTui = "deepseek-tui";
inline constexpr std::string_view kCodexCli = "codex-cli";
inline constexpr std::string_view kClaudeCode = "claude-code";

// Trimmed (Unicode white space) with A-Z lower-cased.
std::string normalize_provider(std::string_view text);
// The canonical id of one of the five accepted provider texts (compared
// exactly, so normalise first); nullopt for anything else.
std::optional<std::string> canonical_provider(std::string_view provider);

// The provider in force: the override in its normal form, else the stored
// provider in its normal form (possibly empty).
std::string effective_runtime_provider(std::string_view stored_provider);
// A copy of the stored runtime settings with the provider, command and
// permission overrides applied; never saved.
config::RuntimeConfig effective_runtime_config(const config::ConnectorConfig& config);
// The model override as read, else the stored model trimmed, else "deepseek-chat".
std::string effective_runtime_model(const config::ConnectorConfig& config);

// Normalised permission mode, or "unsupported runtime permission: ...".
[[nodiscard]] Result<std::string> parse_runtime_permission(std::string_view text);

// Display name of the provider in force.
std::string runtime_display_name(std::string_view stored_provider);
// Display name of one provider text as given ("local runtime" when unknown).
std::string provider_display_name(std::string_view provider);

}  // namespace tc::discovery
