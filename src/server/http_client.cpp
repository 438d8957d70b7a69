/*
 * Holds the parts of the HTTP client that are the same on both systems. A request passes the shape
 * check in send before the system backend's transfer sees it, so a backend can rely on a known
 * method and well-formed headers. On the way back, a response's raw bytes become UTF-8 text
 * according to the charset in its content type. The default time limit and the wording of status
 * codes are settled here too.
 */
#include "server/http_client.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "server/http_client_rules.h"

namespace tc::server {
namespace {

// Allows just the characters HTTP permits in a field name. A space or colon is refused, as a colon
// would end the name early once the line is written out.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters: isalnum is undefined for negative values, which a plain char above 0x7F
    // can have.
    return std::isalnum(static_cast<unsigned char>(c)) || specials.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set, where a plain C string would stop before it. A
  // CR or LF inside a value would otherwise begin a new header line.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<void> check_request_shape(const HttpRequest& request) {
  // The comparison is case-sensitive, so "get" is refused. The libcurl backend sends whatever is
  // not "POST" as a GET, so other methods have to be stopped here.
  if (request.method != "GET" && request.method != "POST")
    return fail("unsupported HTTP method " + request.method);
  for (const auto& h : request.headers) {
    // The value is never named: it may be a credential.
    if (!valid_header_name(h.name)) return fail("invalid HTTP header name");
    // The name can be quoted in the message because it has just passed its own check.
    if (!valid_header_value(h.value)) return fail("invalid value for HTTP header " + h.name);
  }
  return {};
}

// A Latin-1 byte is its own code point, so bytes from 0x80 up become two UTF-8 bytes: 0xE9 turns
// into 0xC3 0xA9. The reserved size is therefore only a lower bound.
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
  // Lower-casing first makes both the parameter name and its value case-insensitive: `text/html;
  // Charset="ISO-8859-1"; x=y` yields iso-8859-1.
  std::string lower = ascii_lower(content_type);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  std::string value = lower.substr(pos + 8);
  // Without a ';' find returns npos and substr keeps the whole rest.
  value = value.substr(0, value.find(';'));
  value = std::string(trim_http_space(value));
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
  // charset_of returns lower case, so these spellings suffice. A missing charset is the empty
  // string and takes the UTF-8 path below.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "l1")
    return latin1_to_utf8(body);
  return to_valid_utf8(body);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  // The session is null when the backend could not get its handle, and also after the client has
  // been moved from. transfer uses the session without testing it, so this check must come first.
  if (!session_) return fail("failed to initialise the HTTP client");
  TC_TRY(check_request_shape(request));
  return transfer(request);
}

std::string http_status_text(int status) {
  // Phrases come from this table because HttpResponse keeps only the number, and HTTP/2 sends no
  // phrase at all. A code not listed leaves the pointer null, which selects the placeholder at the
  // end.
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
  // Pads to three digits, so a response that never got a status reads "000" and 42 would read
  // "042".
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(code.begin(), '0');
  return code + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace tc::server
