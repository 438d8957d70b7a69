// HttpClient on WinHTTP, synchronous. One session per client; WinHTTP keeps
// its connections open between requests. Certificates are checked against
// the Windows store, WinHTTP's default.
//
// Redirects are followed here, not by WinHTTP: it would carry the
// Authorization header to any host, while we drop it when a redirect leaves
// the first URL's scheme, host or port, as the Linux client does. The
// 30-second limit is for the whole request: each WinHTTP step gets the time
// that is left, and the body is read in steps that check it. Proxies come
// from the environment as libcurl reads them; without one WinHTTP's own
// default (its registry setting) applies. Failures read as libcurl's do where
// the two have the same case, so messages match on both systems.
#include "server/http_client.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "common/env.h"
#include "common/text.h"
#include "common/wide_win32.h"
#include "server/http_client_rules.h"

namespace tc::server {

// One WinHTTP session per proxy choice (the proxy is a session's setting:
// a request's own proxy option is not honoured everywhere); WinHTTP keeps
// each session's connections open between requests.
struct HttpClient::Session {
  std::map<std::wstring, HINTERNET> by_proxy;  // L"" direct, kDefaultProxy, or "host:port"
  ~Session() {
    for (auto& [proxy, session] : by_proxy) WinHttpCloseHandle(session);
  }
};

namespace {

constexpr int kMaxRedirects = 10;
constexpr DWORD kReadChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};


// The parts of an http or https URL that WinHTTP asks for.
struct Target {
  bool secure = false;
  std::string scheme;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

Result<Target> crack_url(const std::string& url) {
  std::wstring wide = to_wide(url.substr(0, url.find('#')));
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    auto colon = url.find("://");
    std::string scheme = colon == std::string::npos ? std::string() : ascii_lower(url.substr(0, colon));
    if (!scheme.empty() && scheme != "http" && scheme != "https")
      return fail("invalid URL: unsupported scheme " + scheme);
    return fail("invalid URL: malformed input to a URL function");
  }
  Target t;
  t.scheme = ascii_lower(from_wide_lossy(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength)));
  if (t.scheme != "http" && t.scheme != "https") return fail("invalid URL: unsupported scheme " + t.scheme);
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  if (t.host.empty()) return fail("invalid URL: no host name in the URL");
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  return t;
}

bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && a.port == b.port && ascii_lower(from_wide_lossy(a.host)) == ascii_lower(from_wide_lossy(b.host));
}

// libcurl's words for the failures both clients meet, WinHTTP's own for the rest.
std::string failure_text(DWORD code, const Target& target, std::chrono::milliseconds elapsed, std::uint64_t received) {
  std::string host = from_wide_lossy(target.host);
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine gives for a response that never comes
      return "Operation timed out after " + std::to_string(elapsed.count()) + " milliseconds with " +
             std::to_string(received) + " bytes received";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host: " + host;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Failed to connect to " + host + " port " + std::to_string(target.port) + ": Couldn't connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Recv failure: Connection reset by peer";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Unsupported or invalid response from the server";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "SSL: no alternative certificate subject name matches target host name '" + host + "'";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "SSL certificate problem: certificate has expired";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "SSL certificate problem: unable to get local issuer certificate";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "SSL certificate problem: the server certificate is not trusted by the Windows certificate store";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "SSL connect error: the secure channel failed; the server certificate may not be trusted";
    default:
      break;
  }
  wchar_t* message = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&message), 0,
                           nullptr);
  std::string text = n ? from_wide_lossy(std::wstring_view(message, n)) : std::string();
  if (message) LocalFree(message);
  text = std::string(trim_http_space(text));
  if (text.empty()) text = "WinHTTP error";
  return text + " (os error " + std::to_string(code) + ")";
}

// One request's progress towards its limit.
struct Deadline {
  Clock::time_point start = Clock::now();
  std::chrono::milliseconds limit;
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  // At least 1: WinHTTP reads 0 as no limit.
  int left_ms() const {
    auto left = (limit - elapsed()).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 1, 0x7fffffff));
  }
  bool passed() const { return elapsed() >= limit; }
};

void set_dword(HINTERNET h, DWORD option, DWORD value) { WinHttpSetOption(h, option, &value, sizeof value); }

// Every WinHTTP wait gets at most what is left of the request's time.
void limit_waits(HINTERNET request, const Deadline& deadline) {
  int left = deadline.left_ms();
  WinHttpSetTimeouts(request, left, left, left, left);
  set_dword(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(left));
}

// "host:port" of a proxy URL, the form WinHTTP takes.
std::wstring proxy_server(std::string text) {
  if (auto scheme = text.find("://"); scheme != std::string::npos) text = text.substr(scheme + 3);
  if (auto at = text.rfind('@'); at != std::string::npos) text = text.substr(at + 1);
  text = text.substr(0, text.find('/'));
  return to_wide(text);
}

constexpr std::wstring_view kDefaultProxy = L"<default>";  // no proxy name holds "<"

// The proxy for this target: the environment's when it names any, else
// WinHTTP's default (its registry setting).
std::wstring proxy_choice(const Target& target) {
  if (auto named = environment_proxy(target.scheme, from_wide_lossy(target.host), env_value)) return proxy_server(*named);
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"})
    if (env_value(name)) return L"";
  return std::wstring(kDefaultProxy);
}

HINTERNET session_for(std::map<std::wstring, HINTERNET>& sessions, const std::wstring& proxy) {
  if (auto it = sessions.find(proxy); it != sessions.end()) return it->second;
  HINTERNET session = nullptr;
  if (proxy == kDefaultProxy)
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  else if (proxy.empty())
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  else
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), L"", 0);
  if (session) sessions.emplace(proxy, session);
  return session;
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD info) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange asks: the request as it stands after the redirects so far.
struct Exchange {
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  bool with_authorization = true;
};

std::wstring header_block(const HttpRequest& request, bool with_authorization) {
  std::string block;
  for (const auto& h : request.headers) {
    if (!with_authorization && ascii_lower(h.name) == "authorization") continue;
    block += h.name + ": " + h.value + "\r\n";
  }
  return to_wide(block);
}

// Reads the body to its end, keeping it only when asked; a failure on the
// way is the response's body_error. A stop ends it between two reads.
void read_body(HINTERNET request, bool keep, const Target& target, const Deadline& deadline,
               const std::stop_token& stop, HttpResponse& response) {
  std::optional<std::uint64_t> expected;
  if (auto length = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH)) expected = parse_plus_digits(from_wide_lossy(*length));
  std::uint64_t received = 0;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    if (stop.stop_requested()) {
      response.body_error = Error(kHttpStoppedText);
      break;
    }
    if (deadline.passed()) {
      response.body_error = Error(failure_text(ERROR_WINHTTP_TIMEOUT, target, deadline.elapsed(), received));
      break;
    }
    set_dword(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(deadline.left_ms()));
    DWORD got = 0;
    if (!WinHttpReadData(request, chunk.data(), kReadChunk, &got)) {
      response.body_error = Error(failure_text(GetLastError(), target, deadline.elapsed(), received));
      break;
    }
    if (got == 0) {
      if (expected && received < *expected)
        response.body_error =
            Error("transfer closed with " + std::to_string(*expected - received) + " bytes remaining to read");
      break;
    }
    received += got;
    if (keep) response.body.append(chunk.data(), got);
  }
  if (response.body_error) response.body.clear();
}

}  // namespace

// WinHTTP needs nothing.
void init_http_client() {}

HttpClient::HttpClient(HttpClientOptions options) : session_(std::make_unique<Session>()), options_(options) {}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;

Result<HttpResponse> HttpClient::transfer(const HttpRequest& request) {
  const Deadline deadline{Clock::now(), options_.timeout};
  TC_ASSIGN(const Target first, crack_url(request.url));
  Exchange exchange{request.url, request.method, request.body ? &*request.body : nullptr, true};
  for (int redirects = 0;; ++redirects) {
    TC_ASSIGN(const Target target, crack_url(exchange.url));
    // WinHTTP's synchronous calls cannot be ended from another thread: a
    // stop is seen between them.
    auto failed = [&](DWORD code) {
      if (options_.stop.stop_requested()) return fail(kHttpStoppedText);
      return fail(failure_text(code, target, deadline.elapsed(), 0));
    };
    if (options_.stop.stop_requested()) return failed(0);
    HINTERNET session = session_for(session_->by_proxy, proxy_choice(target));
    if (!session) return failed(GetLastError());
    Handle connection(WinHttpConnect(session, target.host.c_str(), target.port, 0));
    if (!connection.h) return failed(GetLastError());
    std::wstring verb = to_wide(exchange.method);
    Handle req(WinHttpOpenRequest(connection.h, verb.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req.h) return failed(GetLastError());
    set_dword(req.h, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES);
    limit_waits(req.h, deadline);
    std::wstring headers = header_block(request, exchange.with_authorization);
    DWORD body_size = exchange.body ? static_cast<DWORD>(exchange.body->size()) : 0;
    void* body = exchange.body ? const_cast<char*>(exchange.body->data()) : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), body, body_size, body_size, 0))
      return failed(GetLastError());
    limit_waits(req.h, deadline);
    if (!WinHttpReceiveResponse(req.h, nullptr) || options_.stop.stop_requested()) return failed(GetLastError());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failed(GetLastError());
    auto location = query_text(req.h, WINHTTP_QUERY_LOCATION);
    if (options_.follow_redirects && is_redirect(static_cast<int>(status)) && location) {
      if (redirects == kMaxRedirects) return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      exchange.url = resolve_redirect_location(exchange.url, from_wide_lossy(*location));
      TC_ASSIGN(const Target next, crack_url(exchange.url));
      exchange.with_authorization = same_origin(first, next);
      std::string method = method_after_redirect(static_cast<int>(status), exchange.method);
      if (method != exchange.method) exchange.body = nullptr;
      exchange.method = std::move(method);
      continue;
    }

    HttpResponse response;
    response.status = static_cast<int>(status);
    if (auto type = query_text(req.h, WINHTTP_QUERY_CONTENT_TYPE)) response.content_type = from_wide_lossy(*type);
    read_body(req.h, request.keep_success_body || !response.success(), target, deadline, options_.stop, response);
    if (options_.stop.stop_requested()) return failed(0);
    return response;
  }
}

}  // namespace tc::server
