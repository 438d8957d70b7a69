/*
 * Works out where a redirect leads, which method it is followed with, and which proxy the
 * environment names for a host. The functions keep no state, and the environment is reached only
 * through the lookup passed in, so results depend on the arguments alone. Redirect resolution
 * splits the base URL into origin, path and query and then handles each form of Location in turn.
 * The proxy choice consults the exclusion list before any proxy variable.
 */
#include "server/http_client_rules.h"

#include <vector>

#include "common/text.h"

namespace tc::server {
namespace {

bool has_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(url[0])) return false;
  for (char c : url.substr(0, colon))
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// "." and ".." segments of an absolute path removed, as a browser does.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t pos = 1;  // after the leading "/"
  bool ends_in_folder = false;
  // The `<=` lets a trailing slash produce one last empty segment, so "/a/" stays "/a/" instead of
  // losing its slash.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    ends_in_folder = segment == "." || segment == "..";
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped.
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto segment : kept) out.append("/").append(segment);
  // A path ending in a dot segment names a folder: "/a/b/.." becomes "/a/".
  if (ends_in_folder || out.empty()) out.push_back('/');
  return out;
}

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

bool names_host(std::string_view list, std::string_view host) {
  std::string wanted = ascii_lower(host);
  // Brackets come off an IPv6 literal, so host "[::1]" matches the entry "::1".
  if (wanted.size() > 2 && wanted.front() == '[' && wanted.back() == ']') wanted = wanted.substr(1, wanted.size() - 2);
  while (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = ascii_lower(trim_http_space(list.substr(pos, end - pos)));
    pos = end + 1;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (wanted == entry) return true;
    // The character before the match must be a dot: "example.com" covers "api.example.com" but not
    // "badexample.com".
    if (wanted.size() > entry.size() && wanted.ends_with(entry) && wanted[wanted.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A line of just CR LF becomes empty, which is how the libcurl header callback recognises the
  // end of a head.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::string resolve_redirect_location(std::string_view base, std::string_view location) {
  base = without_fragment(base);
  location = without_fragment(trim_http_space(location));
  if (has_scheme(location)) return std::string(location);
  // The base must be an absolute URL, since every offset below is counted from its "://".
  std::size_t scheme_end = base.find("://");
  std::string scheme(base.substr(0, scheme_end));
  std::size_t authority_start = scheme_end + 3;
  std::size_t path_start = base.find_first_of("/?", authority_start);
  if (path_start == std::string_view::npos) path_start = base.size();
  std::string origin(base.substr(0, path_start));
  std::string_view rest = base.substr(path_start);
  std::string_view path = rest.substr(0, rest.find('?'));
  if (path.empty()) path = "/";

  if (location.starts_with("//")) return scheme + ":" + std::string(location);
  // An empty Location means the base itself, query included. It must be handled before front() is
  // called below.
  if (location.empty()) return origin + std::string(rest);
  if (location.front() == '?') return origin + std::string(path) + std::string(location);
  // The query is split off first so that dots and slashes inside it are left alone by
  // remove_dot_segments.
  std::string_view query;
  if (auto q = location.find('?'); q != std::string_view::npos) {
    query = location.substr(q);
    location = location.substr(0, q);
  }
  std::string joined = location.starts_with("/")
                           ? std::string(location)
                           : std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
  return origin + remove_dot_segments(joined) + std::string(query);
}

std::string method_after_redirect(int status, const std::string& method) {
  if (method == "POST" && (status == 301 || status == 302 || status == 303)) return "GET";
  return method;
}

std::optional<std::string> environment_proxy(std::string_view scheme, std::string_view host, const EnvLookup& env) {
  auto first_set = [&env](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names)
      if (auto value = env(name); value && !value->empty()) return value;
    return std::nullopt;
  };
  // The first non-empty list is used alone; the two spellings are not merged.
  if (auto skip = first_set({"no_proxy", "NO_PROXY"}); skip && names_host(*skip, host)) return std::nullopt;
  // Upper-case HTTP_PROXY is left out, as in libcurl, because CGI servers fill that name from a
  // request's Proxy header.
  auto own = scheme == "https" ? first_set({"https_proxy", "HTTPS_PROXY"}) : first_set({"http_proxy"});
  if (own) return own;
  return first_set({"all_proxy", "ALL_PROXY"});
}

}  // namespace tc::server
