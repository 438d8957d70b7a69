/*
 * Settles the model, base URL and key for Claude Code and the LLM mode for DeepSeek-TUI, each by
 * trying sources in a fixed order until one answers. The Claude lookups build on each other: the
 * model may need the base URL and key to ask for a model list, and the key may need the base URL
 * to decide whether the device token can be used. Nothing is cached, so a model lookup that no
 * setting answers can send a request each time.
 */
#include "runtime/adapters/model_settings.h"

#include <algorithm>

#include "common/json.h"
#include "common/text.h"
#include "llm_proxy/gateway.h"
#include "runtime/discovery/env_text.h"
#include "runtime/discovery/settings.h"
#include "server/http_client.h"

namespace tc::adapters {
namespace {

constexpr const char* kDefaultClaudeModel = "claude-sonnet-4-5";
// Bounds the wait in claude_model, which falls back to the default model when the list does not
// come.
constexpr std::chrono::milliseconds kModelListTimeout{3000};

// Trailing "/" removed, then one final "/v1".
std::string claude_base_form(std::string text) {
  // The slashes must go first, or "/v1/" would not be recognised: "host/v1/" becomes "host/v1",
  // then "host". Only one "/v1" goes, so "host/v1/v1" becomes "host/v1".
  text = std::string(strip_trailing_slashes(text));
  if (text.ends_with("/v1")) text.resize(text.size() - 3);
  return text;
}

std::optional<std::string> configured_claude_base(const config::ConnectorConfig& config) {
  // The first name with a value wins.
  for (const char* name : {"ANTHROPIC_BASE_URL", "CLAUDE_CODE_BASE_URL", "CLAUDE_BASE_URL"})
    if (auto v = discovery::runtime_env_value(config.runtime.env, name)) return v;
  return std::nullopt;
}

// GET of the model list with the key in both headers; the body of a 2xx
// answer, else nullopt. Redirects are not followed: the key must not travel
// to a host it was not meant for.
std::optional<std::string> fetch_model_list(const std::string& url, const std::string& key) {
  server::HttpClient client({.timeout = kModelListTimeout, .follow_redirects = false});
  server::HttpRequest request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + key}, {"x-api-key", key}};
  auto response = client.send(request);
  // A body error counts as failure even under a 2xx status, so nothing is parsed from such an
  // answer.
  if (!response || !response->success() || response->body_error) return std::nullopt;
  return std::move(response->body);
}

}  // namespace

std::string deepseek_llm_mode(const std::map<std::string, std::string>& env) {
  // "OSKEL_Gateway" becomes "oskel-gateway", so comparisons need only one spelling.
  std::string mode = ascii_lower(discovery::runtime_env_value(env, kDeepseekLlmModeEnv).value_or("oskel-gateway"));
  std::replace(mode.begin(), mode.end(), '_', '-');
  return mode;
}

bool uses_llm_gateway(const std::map<std::string, std::string>& env) {
  std::string mode = deepseek_llm_mode(env);
  return mode == "oskel" || mode == "direct" || mode == "gateway" || mode == "oskel-gateway";
}

std::optional<std::string> first_model_id(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->empty()) return std::nullopt;
  // Only the first element counts; when its id is unusable, later ones are not tried.
  const Json& first = (*data)[0];
  if (!first.is_object()) return std::nullopt;
  auto id = first.find("id");
  if (id == first.end() || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  return std::string(trim_unicode(text));
}

Result<std::string> claude_base_url(const config::ConnectorConfig& config) {
  if (auto base = configured_claude_base(config)) return claude_base_form(*base);
  TC_ASSIGN(std::string gateway, llm_proxy::llm_gateway_base_url(config));
  return claude_base_form(std::move(gateway));
}

Result<std::string> claude_api_key(const config::ConnectorConfig& config) {
  // A key set by the user is returned whatever the base URL is; the check below guards the device
  // token only.
  for (const char* name : {"ANTHROPIC_API_KEY", "CLAUDE_API_KEY"})
    if (auto v = discovery::runtime_env_value(config.runtime.env, name)) return *v;
  TC_ASSIGN(std::string base, claude_base_url(config));
  auto gateway = llm_proxy::llm_gateway_base_url(config);
  // Both sides are in the same base form, so "host/v1/" and "host" count as equal. The comparison
  // is by text, and a gateway address that cannot be resolved also refuses the token.
  if (!gateway || claude_base_form(*gateway) != base)
    return fail("Claude Code base URL is not the workbench gateway; set ANTHROPIC_API_KEY or CLAUDE_API_KEY");
  return llm_proxy::llm_gateway_token(config);
}

std::string claude_model(const config::ConnectorConfig& config) {
  // Settings come first, so a configured model costs no request.
  if (auto model = discovery::env_setting(discovery::kRuntimeModelEnv)) return *model;
  for (const char* name : {"ANTHROPIC_MODEL", "CLAUDE_CODE_MODEL"})
    if (auto v = discovery::runtime_env_value(config.runtime.env, name)) return *v;
  if (config.runtime_model && !is_blank(*config.runtime_model))
    return std::string(trim_unicode(*config.runtime_model));
  auto base = claude_base_url(config);
  if (!base) return kDefaultClaudeModel;
  auto key = claude_api_key(config);
  if (!key) return kDefaultClaudeModel;
  // Removing "/v1" can leave a slash, as "host//v1" becomes "host/"; stripping again keeps the
  // path from starting with two.
  auto body = fetch_model_list(std::string(strip_trailing_slashes(*base)) + "/v1/models", *key);
  if (!body) return kDefaultClaudeModel;
  auto answer = parse_json(*body);
  if (!answer) return kDefaultClaudeModel;
  return first_model_id(*answer).value_or(kDefaultClaudeModel);
}

}  // namespace tc::adapters
