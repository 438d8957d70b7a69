// Model settings of the runtimes: one lookup rule for settings that come from
// the process environment or the runtime env map, the DeepSeek-TUI LLM mode,
// and the Claude Code model, base URL and API key.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json_fwd.h"
#include "config/config.h"
#include "runtime/discovery/env_text.h"

namespace tc::adapters {

inline constexpr const char* kDeepseekLlmModeEnv = "TESSARYN_DEEPSEEK_LLM_MODE";

// The LLM mode, "oskel-gateway" when unset; A-Z lower-cased, "_" as "-".
std::string deepseek_llm_mode(const std::map<std::string, std::string>& env);
// True for "oskel", "direct", "gateway" and "oskel-gateway"; else the local proxy.
bool uses_llm_gateway(const std::map<std::string, std::string>& env);

// The trimmed `id` of the first element of `data`, when it is a non-blank string.
std::optional<std::string> first_model_id(const Json& answer);

// The Claude base URL variables, else the gateway address; trailing "/" and
// one final "/v1" removed.
[[nodiscard]] Result<std::string> claude_base_url(const config::ConnectorConfig& config);
// The Claude key variables; else the device token, but only when the base URL
// is the workbench gateway (the token is never sent to another host).
[[nodiscard]] Result<std::string> claude_api_key(const config::ConnectorConfig& config);
// The Claude Code model in force; may ask the gateway's model list (bounded to
// a few seconds). Never fails: "claude-sonnet-4-5" when nothing else answers.
std::string claude_model(const config::ConnectorConfig& config);

}  // namespace tc::adapters
