#include "server/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace tc::server {
namespace {

CURL* as_curl(void* handle) { return static_cast<CURL*>(handle); }

// main() initialises libcurl before any thread starts; tests and other
// embedders get it here. Repeated calls only count references.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || specials.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What the header callback learns about each response head that arrives
// (redirects and interim 1xx answers each bring their own).
struct HeadState {
  int status = 0;
  bool has_location = false;
  std::string content_type;
  bool complete = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<HeadState*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    *head = HeadState{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      head->status = code;
    }
  } else if (trim_ows(line).empty()) {
    head->complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = ascii_lower(trim_ows(line.substr(0, colon)));
    if (name == "location") head->has_location = true;
    if (name == "content-type") head->content_type = std::string(trim_ows(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool followed_redirect(const HeadState& head) {
  switch (head.status) {
    case 301: case 302: case 303: case 307: case 308: return head.has_location;
    default: return false;
  }
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string charset_of(std::string_view content_type) {
  std::string lower = ascii_lower(content_type);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  std::string value = lower.substr(pos + 8);
  value = value.substr(0, value.find(';'));
  value = std::string(trim_ows(value));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::chrono::milliseconds default_http_timeout() {
  constexpr std::uint64_t fallback = kHttpTimeout.count();
  return std::chrono::milliseconds(env_plus_digits("TESSARYN_HTTP_TIMEOUT_MS", fallback, fallback));
}

std::string HttpResponse::text() const {
  if (body_error) return {};
  std::string charset = charset_of(content_type);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "l1")
    return latin1_to_utf8(body);
  return to_valid_utf8(body);
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {
  ensure_curl_global();
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(as_curl(handle_));
}

HttpClient::HttpClient(HttpClient&& other) noexcept : handle_(other.handle_), options_(other.options_) {
  other.handle_ = nullptr;
}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_easy_cleanup(as_curl(handle_));
    handle_ = other.handle_;
    options_ = other.options_;
    other.handle_ = nullptr;
  }
  return *this;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  CURL* c = as_curl(handle_);
  if (!c) return fail("failed to initialise the HTTP client");

  // A URL without a scheme would otherwise be guessed as http://.
  {
    CURLU* u = curl_url();
    if (!u) return fail("failed to initialise the HTTP client");
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0);
    std::string scheme;
    if (rc == CURLUE_OK) {
      char* part = nullptr;
      if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = part;
      curl_free(part);
    }
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
    if (scheme != "http" && scheme != "https")
      return fail("invalid URL: unsupported scheme " + scheme);
  }
  if (request.method != "GET" && request.method != "POST")
    return fail("unsupported HTTP method " + request.method);

  curl_slist* headers = nullptr;
  struct SlistGuard {
    curl_slist*& list;
    ~SlistGuard() { curl_slist_free_all(list); }
  } guard{headers};
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    // The value is never named: it may be a credential.
    if (!valid_header_name(h.name)) return fail("invalid HTTP header name");
    if (!valid_header_value(h.value)) return fail("invalid value for HTTP header " + h.name);
    if (ascii_lower(h.name) == "content-type") has_content_type = true;
    std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) return fail("failed to build the HTTP request");
    headers = next;
  }
  // No 100-continue round trip, and no form content type that nobody asked for.
  for (const char* extra : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (!extra) continue;
    curl_slist* next = curl_slist_append(headers, extra);
    if (!next) return fail("failed to build the HTTP request");
    headers = next;
  }

  curl_easy_reset(c);  // keeps the open connections
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeadState head;
  std::string body;
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = env_nonempty("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = env_nonempty("SSL_CERT_DIR")) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Not copied by libcurl: `request` outlives the transfer.
    curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  // Nothing of this request may linger in the reused handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  HttpResponse response;
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    char* ct = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) response.content_type = ct;
    response.body = std::move(body);
    return response;
  }
  bool transport = rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL ||
                   rc == CURLE_URL_MALFORMAT;
  if (!transport && head.complete && head.status >= 200 && !followed_redirect(head)) {
    response.status = head.status;
    response.content_type = head.content_type;
    response.body_error = Error(message);
    return response;
  }
  return fail(message);
}

std::string http_status_text(int status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(code.begin(), '0');
  return code + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace tc::server
