/*
 * Builds JSON POST requests, sends them through an HttpClient and turns each outcome into a
 * Result. Both calls share one request builder and tell apart three failures: no response at all,
 * a status other than success, and a success whose body broke off. The pairing call carries no
 * Authorization header; it digs the token out of the reply and hands it to the caller, and nothing
 * is stored here.
 */
#include "server/rest.h"

#include "common/json.h"
#include "common/text.h"
#include "config/config.h"
#include "platform/host.h"
#include "server/api.h"
#include "server/server_url.h"

namespace tc::server {
namespace {

constexpr std::string_view kJsonContentType = "application/json";

HttpRequest json_post(const std::string& url, const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", std::string(kJsonContentType)});
  request.body = dump_compact(body);
  return request;
}

}  // namespace

Result<void> post_json_with_token(HttpClient& client, const std::string& token, const std::string& url,
                                  const Json& body) {
  HttpRequest request = json_post(url, body);
  request.headers.insert(request.headers.begin(), HttpHeader{"Authorization", "Bearer " + token});
  // The success path returns nothing from the reply, so its body need not be kept; the failure
  // path below still quotes the response text.
  request.keep_success_body = false;
  auto response = client.send(request);
  if (!response) return fail(std::move(response).error().context("failed to POST " + redact_url(url)));
  // An answer cut short is no answer, even after a 2xx head.
  if (response->success() && response->body_error)
    return fail(response->body_error->context("failed to POST " + redact_url(url)));
  if (response->success()) return {};
  // A refused request whose body also broke off ends here too, so the status is reported and not
  // the read error.
  return fail("POST " + redact_url(url) + " failed with " + http_status_text(response->status) + ": " +
              response->text());
}

Json build_pairing_body(const std::string& pairing_code, const std::string& device_id, const std::string& label) {
  Json body = Json::object();
  body["pairing_code"] = pairing_code;
  body["device_id"] = device_id;
  body["label"] = label;
  body["platform"] = platform::platform_name();
  body["metadata"] = Json{{"source", kConnectorClientName}};
  return body;
}

Result<std::string> exchange_pairing_code(const std::string& server_url, const std::string& pairing_code,
                                          const std::string& device_id, const std::string& label) {
  // This client lives for the one exchange and keeps its default settings.
  HttpClient client;
  return exchange_pairing_code(client, server_url, pairing_code, device_id, label);
}

Result<std::string> exchange_pairing_code(HttpClient& client, const std::string& server_url,
                                          const std::string& pairing_code, const std::string& device_id,
                                          const std::string& label) {
  std::string url = rest_url(server_url, kPairingExchangePath);
  auto response = client.send(json_post(url, build_pairing_body(pairing_code, device_id, label)));
  if (!response) return fail(std::move(response).error().context("failed to exchange connector pairing code"));
  // The status is tested before body_error, so a rejected code is reported by its status even when
  // the error body is incomplete.
  if (!response->success())
    return fail("pairing code exchange failed with " + http_status_text(response->status) + ": " +
                response->text());
  // A body cut short gets the same context as malformed JSON, and is caught before the parser
  // could see half a document.
  if (response->body_error) return fail(response->body_error->context("failed to parse pairing exchange response"));
  auto parsed = parse_json_text(response->text());
  if (!parsed) return fail(std::move(parsed).error().context("failed to parse pairing exchange response"));
  auto token = json_string_at(*parsed, "token");
  if (!token) return fail("pairing exchange response missing token");
  return *token;
}

Result<Json> parse_json_text(std::string_view text) {
  // Syntax faults in the configuration reader's words, whatever the text.
  TC_TRY(config::check_json_text(text));
  return parse_json_or_error(text);
}

}  // namespace tc::server
