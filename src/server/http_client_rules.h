// Pure pieces of HTTP that the client's backends share. libcurl does these
// itself on Linux; the Windows backend follows redirects and picks proxies
// by them, so both systems behave alike.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tc::server {

// Without the optional white space (and a line's CR LF) around a header field.
std::string_view trim_http_space(std::string_view text);

// The absolute URL a redirect's Location names, read against the URL that
// answered (no fragment: it is never sent).
std::string resolve_redirect_location(std::string_view base, std::string_view location);

// The method a followed redirect uses: 301, 302 and 303 turn a POST into a
// GET without its body, as browsers and libcurl do; 307 and 308 keep both.
std::string method_after_redirect(int status, const std::string& method);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy the environment names for a URL of `scheme` ("http" or "https")
// to `host`, read as libcurl reads it: http_proxy; https_proxy, then
// HTTPS_PROXY; then all_proxy, ALL_PROXY. None when no_proxy (or NO_PROXY)
// is "*" or names the host or a domain it is in. Empty values count as unset.
std::optional<std::string> environment_proxy(std::string_view scheme, std::string_view host, const EnvLookup& env);

}  // namespace tc::server
