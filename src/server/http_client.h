// A blocking HTTP(S) client: libcurl on Linux (http_client_posix.cpp), WinHTTP
// on Windows (http_client_win32.cpp).
//
// Defaults every caller gets: certificates checked against the system store
// (on Linux SSL_CERT_FILE / SSL_CERT_DIR override it, as with OpenSSL),
// proxies from the environment, redirects followed over http and https only,
// a 30 second limit per request. The Authorization header is dropped when a
// redirect leads to another host, port or scheme, so the bearer token stays
// with the server it was meant for. Nothing is ever logged: a verbose trace
// would print the token.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace tc::server {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent as is
  // False when the caller drops a 2xx body unread: it is still read to its
  // end, so that an answer cut short shows as body_error, but not kept.
  bool keep_success_body = true;
};

struct HttpResponse {
  int status = 0;
  std::string content_type;
  std::string body;  // raw bytes; empty when body_error is set
  // The head arrived but the body could not be read to its end.
  std::optional<Error> body_error;

  bool success() const { return status >= 200 && status <= 299; }
  // The body as UTF-8 text: decoded by the declared charset (ISO-8859-1 is
  // converted, anything else is taken as UTF-8); ill-formed bytes become U+FFFD.
  // A body that could not be read is the empty text.
  std::string text() const;
};

inline constexpr std::chrono::milliseconds kHttpTimeout{30000};
// kHttpTimeout, or TESSARYN_HTTP_TIMEOUT_MS when set (tests shorten it).
std::chrono::milliseconds default_http_timeout();

struct HttpClientOptions {
  std::chrono::milliseconds timeout = default_http_timeout();
  // Off where a credential must not travel to a host it was not meant for:
  // a redirect is then the response.
  bool follow_redirects = true;
  // A stop ends a request under way, which then fails with kHttpStoppedText:
  // on Linux within about a second; on Windows between two of WinHTTP's
  // waits (a server that stays silent holds it to its time limit).
  std::stop_token stop;
};

inline constexpr const char* kHttpStoppedText = "the request was stopped";

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the whole response. Fails when the
  // request cannot be built (bad URL, a header with a line break), sent or
  // answered (refused, TLS, time-out before the head). A response whose body
  // broke off after its head is still a response, with body_error set.
  // Connections are kept between calls on the same client.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request);

 private:
  // The backend's part of send, once the method and headers are checked.
  [[nodiscard]] Result<HttpResponse> transfer(const HttpRequest& request);

  // The system's handle and its open connections; one per system backend.
  struct Session;
  std::unique_ptr<Session> session_;
  HttpClientOptions options_;
};

// Starts what the HTTP client's library needs, once, before any thread:
// libcurl on Linux; nothing for WinHTTP.
void init_http_client();

// "404 Not Found"; a code without a registered phrase reads "599 <unknown status code>".
std::string http_status_text(int status);

}  // namespace tc::server
