/*
 * Checks the HTTP client against local servers, then the rules it rests on as plain functions. In
 * the first part a FakeWorkbench plays scripted routes and records what reached it, so a test
 * checks both what send() returned and what went over the wire, above all where the bearer token
 * ended up. Proxy variables are put in a known state before a client sends, since they would
 * otherwise steer the requests. The last tests need no server: they feed status codes, bodies,
 * redirect locations and proxy settings straight to the helpers.
 */
#include "server/http_client.h"

#include <gtest/gtest.h>

#include "server/http_client_rules.h"

#include "support/server_test_util.h"
#include "support/fake_workbench.h"

namespace tc {
using namespace tc::server;
namespace {

using test::FakeWorkbench;
using test::header_of;
using test::ScopedEnv;
using test::token_post;

TEST(HttpClient, PostsOverHttpAndHttps) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeWorkbench fake({tls, Json{{"routes", {{"POST /echo", {{"status", 201}, {"json", {{"a", 1}}}}}}}}});
    ScopedEnv env(test::no_proxy_env());
    ScopedEnv ca;
    // Passes on the variables the fake asks its clients to have, which over https is how the test
    // authority can come to be trusted.
    for (const auto& [name, value] : fake.client_env()) ca.set(name, value);
    HttpClient client;
    // Two requests over one client reuse its connection.
    for (int i = 0; i < 2; ++i) {
      auto r = client.send(token_post(fake.base_url() + "/echo?x=1", "{\"k\":\"\xC3\xBC\"}"));
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->status, 201);
      EXPECT_EQ(r->text(), "{\"a\": 1}");
    }
    auto recs = fake.requests();
    // The records are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["scheme"], tls ? "https" : "http");
    EXPECT_EQ(recs[0]["path"], "/echo");
    EXPECT_EQ(recs[0]["query"], "x=1");
    EXPECT_EQ(recs[0]["body"], "{\"k\":\"\xC3\xBC\"}");
    EXPECT_EQ(header_of(recs[0], "authorization"), "Bearer secret-token");
    EXPECT_EQ(header_of(recs[0], "content-type"), "application/json");
    EXPECT_EQ(header_of(recs[0], "expect"), "<absent>");
  }
}

// The token is tied to the host name and not to the machine: both redirects land on the same fake,
// but the second names it localhost, which counts as another server.
TEST(HttpClient, RedirectsKeepTheTokenOnlyWithTheSameServer) {
  // A 307 keeps the method and body, so the redirected request arrives as a POST on /landed with
  // its JSON intact.
  FakeWorkbench fake({.script = Json{{"routes",
                                      {{"POST /same", {{"status", 307}, {"redirect", "{base}/landed"}}},
                                       {"POST /other", {{"status", 307}, {"redirect", "{alias}/landed"}}},
                                       {"POST /landed", {{"status", 200}}}}}}});
  ScopedEnv env(test::no_proxy_env());
  HttpClient client;
  for (const char* start : {"/same", "/other"}) {
    auto r = client.send(token_post(fake.base_url() + start, "{\"n\":1}"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
  }
  auto landed = fake.requests_to("POST", "/landed");
  // The requests run in the order of the loop, so landed[0] comes from /same and landed[1] from
  // /other.
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(header_of(landed[0], "authorization"), "Bearer secret-token");
  EXPECT_EQ(landed[0]["body"], "{\"n\":1}");
  EXPECT_EQ(header_of(landed[1], "host"), "localhost:" + std::to_string(fake.port()));
  EXPECT_EQ(header_of(landed[1], "authorization"), "<absent>");
}

// Covers a URL without a scheme, a scheme that is not http or https, a malformed host, a header
// value with a line break, and redirects to file and ftp. Each must fail without the error text
// repeating the token or the header value, as errors tend to end up in logs.
TEST(HttpClient, RefusesBadRequestsAndNonWebRedirects) {
  FakeWorkbench fake({.script = Json{{"routes",
                                      {{"POST /file", {{"redirect", "file:///etc/passwd"}}},
                                       {"POST /ftp", {{"redirect", "ftp://127.0.0.1:21/x"}}}}}}});
  ScopedEnv env(test::no_proxy_env());
  struct Case {
    std::string url;
    std::string header_value;
  };
  const std::string ok = "Bearer secret-token";
  for (const Case& c : std::vector<Case>{{"127.0.0.1:" + std::to_string(fake.port()) + "/x", ok},
                                         {"ftp://127.0.0.1:" + std::to_string(fake.port()) + "/", ok},
                                         {"http://[::1", ok},
                                         {fake.base_url() + "/x", "Bearer a\r\nX-Injected: 1"},
                                         {fake.base_url() + "/file", ok},
                                         {fake.base_url() + "/ftp", ok}}) {
    SCOPED_TRACE(c.url);
    HttpRequest r = token_post(c.url);
    // Replaces the value of the request's first header, which lets one row try to smuggle in a
    // second header line.
    r.headers[0].value = c.header_value;
    auto sent = HttpClient().send(r);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().full().find("secret-token"), std::string::npos);
    EXPECT_EQ(sent.error().full().find("X-Injected"), std::string::npos);
  }
  // Only the two redirecting requests reached the server.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(HttpClient, ReportsTimeOutsRefusalsAndBrokenBodies) {
  FakeWorkbench fake({.script = Json{{"routes",
                                      {{"POST /slow", {{"delay_ms", 3000}}},
                                       {"POST /broken", {{"status", 500}, {"body", "0123456789"}, {"truncate", 3}}},
                                       {"POST /broken-ok", {{"status", 200}, {"body", "0123456789"}, {"truncate", 3}}}}}}});
  ScopedEnv env(test::no_proxy_env());
  // The limit of 300 ms is a tenth of the route's delay of 3000 ms, so the time-out comes first by
  // a wide margin.
  HttpClient quick({.timeout = std::chrono::milliseconds(300)});
  auto slow = quick.send(token_post(fake.base_url() + "/slow"));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().full().find("timed out"), std::string::npos) << slow.error().full();

  // Nothing listens on this port, so the connection itself fails and send() returns an error
  // instead of a response.
  auto refused = HttpClient().send(token_post("http://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/x"));
  ASSERT_FALSE(refused);

  // A body that breaks off does not fail the send. The caller still gets the status, with
  // body_error set and text() empty rather than a partial body, for a 200 just as for a 500.
  for (const char* path : {"/broken", "/broken-ok"}) {
    auto broken = HttpClient().send(token_post(fake.base_url() + path));
    ASSERT_TRUE(broken) << broken.error().full();
    EXPECT_EQ(broken->status, std::string(path) == "/broken" ? 500 : 200);
    EXPECT_TRUE(broken->body_error);
    EXPECT_EQ(broken->text(), "");
  }
}

TEST(HttpClient, UsesProxiesFromTheEnvironment) {
  FakeWorkbench proxy;
  ScopedEnv env(test::no_proxy_env());
  // Set after the no-proxy variables, so that this proxy is in force for the request below.
  ScopedEnv via({{"http_proxy", proxy.base_url()}});
  // Plain http: the proxy gets the absolute URL (and answers it itself here).
  // Named unlike the proxy's host: Wine's WinHTTP takes a target on the
  // proxy's host name for the proxy itself.
  std::string nowhere = "http://localhost:" + std::to_string(test::closed_local_port()) + "/api/coding/workspaces";
  auto plain = HttpClient().send(token_post(nowhere));
  ASSERT_TRUE(plain) << plain.error().full();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]["proxied"].get<bool>());
  EXPECT_EQ(seen[0]["target"], nowhere);
}

// For https the proxy sees only a CONNECT naming host and port. The real request, token included,
// travels inside the TLS connection to the target, so each of the two servers records one request
// and only the target's carries the authorization header.
TEST(HttpClient, TunnelsHttpsThroughTheProxyWithoutTheToken) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine's WinHTTP sends the request's Content-Length and Authorization with its CONNECT, "
                  "so the proxy waits for a body that never comes (and would see the token)";
#endif
  FakeWorkbench proxy;
  FakeWorkbench target({.tls = true});
  ScopedEnv env(test::no_proxy_env());
  ScopedEnv via({{"https_proxy", proxy.base_url()}});
  // The target's certificate is checked through the tunnel, so the client needs the target's
  // variables as well as the proxy's.
  for (const auto& [name, value] : target.client_env()) via.set(name, value);
  auto tunnelled = HttpClient().send(token_post(target.base_url() + "/api/coding/workspaces"));
  ASSERT_TRUE(tunnelled) << tunnelled.error().full() << "\n" << Json(proxy.requests()).dump();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "CONNECT");
  EXPECT_EQ(seen[0]["target"], test::tls_loopback_host() + ":" + std::to_string(target.port()));
  EXPECT_EQ(header_of(seen[0], "authorization"), "<absent>");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(header_of(target.requests()[0], "authorization"), "Bearer secret-token");
}

TEST(HttpStatusText, RegisteredPhraseOrUnknown) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(204), "204 No Content");
  // A code without a registered phrase keeps its number and gets a fixed placeholder.
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

// In ISO-8859-1 the byte E9 is é, which becomes C3 A9 in UTF-8. Without a declared charset the
// body is read as UTF-8, and a byte that does not fit becomes U+FFFD.
TEST(HttpResponseText, DecodesTheDeclaredCharset) {
  HttpResponse latin{.status = 400, .content_type = "text/plain; charset=ISO-8859-1", .body = "caf\xE9"};
  EXPECT_EQ(latin.text(), "caf\xC3\xA9");
  HttpResponse utf8{.status = 400, .content_type = "text/plain", .body = "bad \xFF"};
  EXPECT_EQ(utf8.text(), "bad \xEF\xBF\xBD");
}

// The rules the Windows client follows redirects by; libcurl's on Linux.
TEST(HttpRedirectRules, ResolvesLocationsAndChangesTheMethodAsBrowsersDo) {
  // A relative location replaces what follows the last slash of the base path: "c" against /a/b
  // gives /a/c. Dot segments are then resolved and extra ".." steps stop at the root, so
  // "../../../c" gives /c. Fragments and outer spaces are dropped, "?y=2" replaces only the query,
  // and an empty location gives the base back.
  struct Case {
    const char* base;
    const char* location;
    const char* url;
  } cases[] = {
      {"http://h:1/a/b?x=1", "https://o/p", "https://o/p"},
      {"http://h:1/a/b?x=1", "//o:2/p", "http://o:2/p"},
      {"http://h:1/a/b?x=1", "/c?d", "http://h:1/c?d"},
      {"http://h:1/a/b?x=1", "c", "http://h:1/a/c"},
      {"http://h:1/a/b?x=1", "../../../c", "http://h:1/c"},
      {"http://h:1/a/b?x=1", "./c/../d/.", "http://h:1/a/d/"},
      {"http://h:1/a/b?x=1", "?y=2", "http://h:1/a/b?y=2"},
      {"http://h:1/a/b#top", " /c#part ", "http://h:1/c"},
      {"https://h", "c", "https://h/c"},
      {"https://h?q", "", "https://h?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_redirect_location(c.base, c.location), c.url) << c.location;

  // 301, 302 and 303 turn a POST into a GET, while 307 and 308 keep the method, and with it the
  // need to send the body again.
  EXPECT_EQ(method_after_redirect(301, "POST"), "GET");
  EXPECT_EQ(method_after_redirect(302, "POST"), "GET");
  EXPECT_EQ(method_after_redirect(303, "POST"), "GET");
  EXPECT_EQ(method_after_redirect(307, "POST"), "POST");
  EXPECT_EQ(method_after_redirect(308, "POST"), "POST");
  EXPECT_EQ(method_after_redirect(302, "GET"), "GET");
}

// The scheme's own variable beats all_proxy, and lower case beats upper case. Upper-case
// HTTP_PROXY is ignored, because CGI servers fill that name from a request's Proxy header. An
// empty proxy value means no proxy.
TEST(HttpProxyRules, ReadsTheEnvironmentAsLibcurlDoes) {
  using Env = std::map<std::string, std::string>;
  // no_proxy entries match a host or its subdomains, ignoring case, a leading dot and the host's
  // trailing dot. The match must fall on a label boundary: "example.com" covers "api.example.com"
  // but not "badexample.com". A lone "*" turns proxies off for all hosts.
  struct Case {
    Env env;
    const char* scheme;
    const char* host;
    std::optional<std::string> proxy;
  } cases[] = {
      {{{"http_proxy", "p:1"}}, "http", "h", "p:1"},
      {{{"http_proxy", "p:1"}}, "https", "h", std::nullopt},
      {{{"HTTP_PROXY", "p:1"}}, "http", "h", std::nullopt},
      {{{"HTTPS_PROXY", "s:2"}}, "https", "h", "s:2"},
      {{{"https_proxy", "s:3"}, {"HTTPS_PROXY", "s:2"}}, "https", "h", "s:3"},
      {{{"all_proxy", "a:4"}}, "https", "h", "a:4"},
      {{{"ALL_PROXY", "a:5"}, {"http_proxy", "p:1"}}, "http", "h", "p:1"},
      {{{"http_proxy", ""}}, "http", "h", std::nullopt},
      {{{"all_proxy", "a:4"}, {"no_proxy", "*"}}, "http", "h", std::nullopt},
      {{{"all_proxy", "a:4"}, {"no_proxy", "x.org, Example.COM"}}, "http", "api.example.com", std::nullopt},
      {{{"all_proxy", "a:4"}, {"NO_PROXY", ".example.com"}}, "http", "example.com.", std::nullopt},
      {{{"all_proxy", "a:4"}, {"no_proxy", "example.com"}}, "http", "badexample.com", "a:4"},
      {{{"all_proxy", "a:4"}, {"no_proxy", "localhost,127.0.0.1"}}, "https", "127.0.0.1", std::nullopt},
      {{{"all_proxy", "a:4"}, {"no_proxy", ""}}, "https", "h", "a:4"},
  };
  for (const auto& c : cases) {
    // Reads from the row's map instead of the process environment, so rows cannot affect each
    // other. A missing name gives nullopt, which keeps unset apart from set but empty.
    EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(environment_proxy(c.scheme, c.host, env), c.proxy) << c.scheme << "://" << c.host;
  }
}

}  // namespace
}  // namespace tc
