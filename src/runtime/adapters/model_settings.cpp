#include "runtime/adapters/model_settings.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/json.h"
#include "common/text.h"
#include "runtime/adapters/gateway.h"
#include "runtime/discovery/env_text.h"
#include "runtime/discovery/settings.h"

namespace tc::adapters {
namespace {

constexpr const char* kDefaultClaudeModel = "claude-sonnet-4-5";
constexpr long kModelListTimeoutMs = 3000;

// Trailing "/" removed, then one final "/v1".
std::string claude_base_form(std::string text) {
  text = std::string(strip_trailing_slashes(text));
  if (text.ends_with("/v1")) text.resize(text.size() - 3);
  return text;
}

std::optional<std::string> configured_claude_base(const config::ConnectorConfig& config) {
  for (const char* name : {"ANTHROPIC_BASE_URL", "CLAUDE_CODE_BASE_URL", "CLAUDE_BASE_URL"})
    if (auto v = discovery::runtime_env_value(config.runtime.env, name)) return v;
  return std::nullopt;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// GET of the model list with the key in both headers; the body of a 2xx
// answer, else nullopt. Redirects are not followed: the key must not travel
// to a host it was not meant for.
std::optional<std::string> fetch_model_list(const std::string& url, const std::string& key) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  std::string auth = "Authorization: Bearer " + key;
  std::string api_key = "x-api-key: " + key;
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, auth.c_str());
  raw = curl_slist_append(raw, api_key.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, curl_slist_free_all);
  if (!headers) return std::nullopt;
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kModelListTimeoutMs);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::nullopt;
  return body;
}

}  // namespace

std::string deepseek_llm_mode(const std::map<std::string, std::string>& env) {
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
  TC_ASSIGN(std::string gateway, llm_gateway_base_url(config));
  return claude_base_form(std::move(gateway));
}

Result<std::string> claude_api_key(const config::ConnectorConfig& config) {
  for (const char* name : {"ANTHROPIC_API_KEY", "CLAUDE_API_KEY"})
    if (auto v = discovery::runtime_env_value(config.runtime.env, name)) return *v;
  TC_ASSIGN(std::string base, claude_base_url(config));
  auto gateway = llm_gateway_base_url(config);
  if (!gateway || claude_base_form(*gateway) != base)
    return fail("Claude Code base URL is not the workbench gateway; set ANTHROPIC_API_KEY or CLAUDE_API_KEY");
  return llm_gateway_token(config);
}

std::string claude_model(const config::ConnectorConfig& config) {
  if (auto model = discovery::env_setting(discovery::kRuntimeModelEnv)) return *model;
  for (const char* name : {"ANTHROPIC_MODEL", "CLAUDE_CODE_MODEL"})
    if (auto v = discovery::runtime_env_value(config.runtime.env, name)) return *v;
  if (config.runtime_model && !is_blank(*config.runtime_model))
    return std::string(trim_unicode(*config.runtime_model));
  auto base = claude_base_url(config);
  if (!base) return kDefaultClaudeModel;
  auto key = claude_api_key(config);
  if (!key) return kDefaultClaudeModel;
  auto body = fetch_model_list(std::string(strip_trailing_slashes(*base)) + "/v1/models", *key);
  if (!body) return kDefaultClaudeModel;
  auto answer = parse_json(*body);
  if (!answer) return kDefaultClaudeModel;
  return first_model_id(*answer).value_or(kDefaultClaudeModel);
}

}  // namespace tc::adapters
