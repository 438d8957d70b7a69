// HttpClient on libcurl: one easy handle per client, reset before each
// request so that nothing of the last one lingers, while its connection
// cache keeps connections open between requests.
#include "server/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "common/text.h"
#include "server/http_client_rules.h"

namespace tc::server {

struct HttpClient::Session {
  CURL* curl = nullptr;
  ~Session() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

// main() initialises libcurl before any thread starts; tests and other
// embedders get it here. Repeated calls only count references.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// A URL without a scheme would otherwise be guessed as http://.
Result<void> check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return fail("failed to initialise the HTTP client");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  if (scheme != "http" && scheme != "https") return fail("invalid URL: unsupported scheme " + scheme);
  return {};
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  [[nodiscard]] bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// The caller's headers, then the two libcurl would add on its own but nobody
// asked for: no 100-continue round trip, and no form content type.
Result<void> build_header_list(const HttpRequest& request, HeaderList& headers) {
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (ascii_lower(h.name) == "content-type") has_content_type = true;
    if (!headers.append(h.name + ": " + h.value)) return fail("failed to build the HTTP request");
  }
  if (!headers.append("Expect:") || (!has_content_type && !headers.append("Content-Type:")))
    return fail("failed to build the HTTP request");
  return {};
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
  } else if (trim_http_space(line).empty()) {
    head->complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = ascii_lower(trim_http_space(line.substr(0, colon)));
    if (name == "location") head->has_location = true;
    if (name == "content-type") head->content_type = std::string(trim_http_space(line.substr(colon + 1)));
  }
  return size * count;
}


bool followed_redirect(const HeadState& head) {
  switch (head.status) {
    case 301: case 302: case 303: case 307: case 308: return head.has_location;
    default: return false;
  }
}

// Where one transfer's results land while libcurl runs it.
struct Transfer {
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeadState head;
  std::string body;
  bool keep_success_body = true;
};

// Called about once a second, and whenever data moves: a non-zero answer
// ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  bool success = transfer->head.status >= 200 && transfer->head.status <= 299;
  if (transfer->keep_success_body || !success) transfer->body.append(data, size * count);
  return size * count;
}

// The client's fixed settings and this request's. `request`, `headers` and
// `transfer` must outlive the perform: libcurl copies none of them.
void configure_transfer(CURL* c, const HttpRequest& request, const HeaderList& headers,
                        const HttpClientOptions& options, Transfer& transfer) {
  curl_easy_reset(c);  // keeps the open connections
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, transfer.errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = env_nonempty("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = env_nonempty("SSL_CERT_DIR")) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer.head);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (options.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &options.stop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
}

// The response, a response whose body broke off after its head, or the
// transfer's failure.
Result<HttpResponse> read_outcome(CURL* c, CURLcode rc, bool follows, Transfer& transfer) {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(kHttpStoppedText);
  std::string message = transfer.errbuf[0] ? std::string(transfer.errbuf) : std::string(curl_easy_strerror(rc));
  HttpResponse response;
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    char* ct = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) response.content_type = ct;
    response.body = std::move(transfer.body);
    return response;
  }
  const HeadState& head = transfer.head;
  bool transport = rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL ||
                   rc == CURLE_URL_MALFORMAT;
  if (!transport && head.complete && head.status >= 200 && !(follows && followed_redirect(head))) {
    response.status = head.status;
    response.content_type = head.content_type;
    response.body_error = Error(message);
    return response;
  }
  return fail(message);
}

}  // namespace

void init_http_client() { curl_global_init(CURL_GLOBAL_DEFAULT); }

HttpClient::HttpClient(HttpClientOptions options) : session_(std::make_unique<Session>()), options_(options) {
  ensure_curl_global();
  session_->curl = curl_easy_init();
  if (!session_->curl) session_.reset();
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;

Result<HttpResponse> HttpClient::transfer(const HttpRequest& request) {
  TC_TRY(check_url(request.url));
  HeaderList headers;
  TC_TRY(build_header_list(request, headers));
  CURL* c = session_->curl;
  Transfer transfer;
  transfer.keep_success_body = request.keep_success_body;
  configure_transfer(c, request, headers, options_, transfer);
  CURLcode rc = curl_easy_perform(c);
  // Nothing of this request may linger in the reused handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  return read_outcome(c, rc, options_.follow_redirects, transfer);
}

}  // namespace tc::server
