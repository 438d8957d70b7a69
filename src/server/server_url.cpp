/*
 * Turns the stored server URL into the addresses the connector uses. Everything starts from one
 * normalised base, to which a fixed path is appended, so the paths must begin with "/".
 */
#include "server/server_url.h"

#include "common/text.h"
#include "common/unicode.h"
#include "server/ws_url.h"

namespace tc::server {

std::string server_base(std::string_view server_url) {
  return std::string(strip_trailing_slashes(trim_unicode(server_url)));
}

Result<void> check_paired(const config::ConnectorConfig& config) {
  if (!config.server_url) return fail("connector is not paired; run tessaryn-connector login first");
  if (!config.token) return fail("connector has no token; run tessaryn-connector login --token <token>");
  return {};
}

std::string rest_url(std::string_view server_url, std::string_view path) {
  return server_base(server_url) + std::string(path);
}

std::string connector_ws_url(const config::ConnectorConfig& config) {
  const std::string base = server_base(config.server_url.value_or(""));
  // A base that websocket_form cannot convert is used unchanged. Query values are percent-encoded
  // so that a "&" or "=" inside one cannot start another parameter.
  std::string url = ws::websocket_form(base).value_or(base) + std::string(kConnectorWsPath) +
                    "?device_id=" + percent_encode(config.device_id) +
                    "&token=" + percent_encode(config.token.value_or(""));
  // Only an absent label is left out; an empty one still adds "&label=".
  if (config.device_label) url += "&label=" + percent_encode(*config.device_label);
  return url;
}

std::string shown_ws_url(std::string_view url) { return redact_url(url); }

Result<std::string> llm_gateway_base_url(const std::optional<std::string>& server_url) {
  if (!server_url || is_blank(*server_url)) return fail("connector has no server_url for Oskel LLM Gateway");
  return without_user_info(server_base(*server_url)) + std::string(kLlmGatewayPath);
}

std::string without_user_info(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  // Without a delimiter the count comes from npos and substr clamps it to the end of the URL.
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

}  // namespace tc::server
