#include "server/rest.h"

#include <gtest/gtest.h>

#include "platform/host.h"
#include "support/server_test_util.h"
#include "support/fake_workbench.h"

namespace tc {
using namespace tc::server;
namespace {

using test::FakeWorkbench;
using test::header_of;
using test::ScopedEnv;

std::string with_credentials(const FakeWorkbench& fake) {
  return "http://alice:s3cr%40t@127.0.0.1:" + std::to_string(fake.port());
}

TEST(PostJsonWithToken, SendsTheBearerTokenAndCompactBodyInOrder) {
  FakeWorkbench fake({.script = Json{{"routes", {{"POST /ok", {{"status", 204}}}}}}});
  ScopedEnv env(test::no_proxy_env());
  HttpClient client;
  Json body = Json::object();
  body["zeta"] = 1;
  body["alpha"] = Json{{"y", nullptr}, {"x", "\xC3\xA9"}};
  ASSERT_TRUE(post_json_with_token(client, "tok-1", fake.base_url() + "/ok", body));
  ASSERT_TRUE(post_json_with_token(client, "", fake.base_url() + "/ok", body));
  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["body"], "{\"zeta\":1,\"alpha\":{\"y\":null,\"x\":\"\xC3\xA9\"}}");
  EXPECT_EQ(header_of(recs[0], "authorization"), "Bearer tok-1");
  EXPECT_EQ(header_of(recs[0], "content-type"), "application/json");
  // An empty stored token still goes out as a bearer header.
  EXPECT_EQ(header_of(recs[1], "authorization"), "Bearer");
}

TEST(PostJsonWithToken, FailuresNameTheRedactedUrlAndTheServersAnswer) {
  FakeWorkbench fake({.script = Json{{"routes",
                                      {{"POST /missing", {{"status", 404}, {"body", "no such device"}}},
                                       {"POST /broken", {{"status", 500}, {"body", "partial"}, {"truncate", 2}}},
                                       {"POST /denied", {{"status", 401}, {"body", "denied"}}}}}}});
  ScopedEnv env(test::no_proxy_env());
  std::string refused = "http://alice:s3cr%40t@127.0.0.1:" + std::to_string(test::closed_local_port()) + "/x";
  std::string refused_shown = "http://<redacted>@127.0.0.1:" + refused.substr(refused.rfind(':') + 1);
  struct Case {
    std::string url;
    std::string message;
    bool has_cause;
    const char* cause = nullptr;  // the whole cause, where it matters
  };
  std::vector<Case> cases = {
      {fake.base_url() + "/missing", "POST " + fake.base_url() + "/missing failed with 404 Not Found: no such device",
       false},
      {fake.base_url() + "/broken", "POST " + fake.base_url() + "/broken failed with 500 Internal Server Error: ",
       false},
      {with_credentials(fake) + "/denied",
       "POST http://<redacted>@127.0.0.1:" + std::to_string(fake.port()) + "/denied failed with 401 Unauthorized: denied",
       false},
      {refused, "failed to POST " + refused_shown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClient client;
    auto r = post_json_with_token(client, "tok-secret", c.url, Json{{"a", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().plain(), c.message);
    EXPECT_EQ(r.error().causes().empty(), !c.has_cause);
    for (const char* secret : {"tok-secret", "alice", "s3cr"})
      EXPECT_EQ(r.error().full().find(secret), std::string::npos) << secret;
  }
}

TEST(ExchangePairingCode, SendsThePairingBodyWithoutAuthorization) {
  FakeWorkbench fake({.script = Json{{"routes",
                                      {{"POST /base/api/coding/connector/pairing-code/exchange",
                                        {{"json", {{"other", 1}, {"token", "  spaced token  "}}}}}}}}});
  ScopedEnv env(test::no_proxy_env());
  auto token = exchange_pairing_code(fake.base_url() + "/base", "PC-1", "dev-0123456789abcdef", "my box");
  ASSERT_TRUE(token) << token.error().full();
  EXPECT_EQ(*token, "  spaced token  ");
  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["method"], "POST");
  EXPECT_EQ(recs[0]["path"], "/base/api/coding/connector/pairing-code/exchange");
  EXPECT_EQ(recs[0]["body"],
            "{\"pairing_code\":\"PC-1\",\"device_id\":\"dev-0123456789abcdef\",\"label\":\"my box\","
            "\"platform\":\"" + std::string(platform::platform_name()) +  // "windows" there
                "\",\"metadata\":{\"source\":\"tessaryn-connector\"}}");
  EXPECT_EQ(header_of(recs[0], "content-type"), "application/json");
  EXPECT_EQ(header_of(recs[0], "authorization"), "<absent>");
}

TEST(ExchangePairingCode, RepliesAndFailures) {
  const std::string route = "POST /api/coding/connector/pairing-code/exchange";
  struct Case {
    const char* name;
    Json reply;
    std::string token_or_message;  // the token on success, else the error's own message
    bool ok;
    bool has_cause;
    const char* cause = nullptr;  // the whole cause, where it matters
  };
  std::vector<Case> cases = {
      {"empty token", {{"json", {{"token", ""}}}}, "", true, false},
      {"204", {{"status", 204}}, "failed to parse pairing exchange response", false, true,
       "EOF while parsing a value at line 1 column 0"},
      {"empty", {{"body", ""}}, "failed to parse pairing exchange response", false, true,
       "EOF while parsing a value at line 1 column 0"},
      {"not json", {{"body", "<html>nope</html>"}}, "failed to parse pairing exchange response", false, true,
       "expected value at line 1 column 1"},
      {"too deep", {{"body", std::string(600, '[') + std::string(600, ']')}},
       "failed to parse pairing exchange response", false, true, "nested deeper than 512 levels"},
      {"body broke off", {{"body", "{\"token\":\"abc\"}"}, {"truncate", 4}}, "failed to parse pairing exchange response",
       false, true},
      {"number token", {{"json", {{"token", 5}}}}, "pairing exchange response missing token", false, false},
      {"array", {{"json", {1, 2}}}, "pairing exchange response missing token", false, false},
      {"no token", {{"json", {{"tok", "x"}}}}, "pairing exchange response missing token", false, false},
      {"server error", {{"status", 500}, {"body", "boom"}},
       "pairing code exchange failed with 500 Internal Server Error: boom", false, false},
      {"slow", {{"delay_ms", 3000}}, "failed to exchange connector pairing code", false, true},
  };
  FakeWorkbench fake;
  ScopedEnv env(test::no_proxy_env());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_route(route, c.reply);
    // Only the slow answer is given up on; the others are waited for as a
    // hang detector would.
    const bool slow = c.reply.contains("delay_ms");
    HttpClient client({.timeout = slow ? std::chrono::milliseconds(500) : std::chrono::milliseconds(test::kHangLimit)});
    auto r = exchange_pairing_code(client, fake.base_url(), "PC", "dev-1", "label");
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().full());
    if (c.ok) {
      EXPECT_EQ(*r, c.token_or_message);
    } else {
      EXPECT_EQ(r.error().plain(), c.token_or_message);
      EXPECT_EQ(r.error().causes().empty(), !c.has_cause) << r.error().full();
      if (c.cause) {
        EXPECT_EQ(r.error().full(), c.token_or_message + ": " + c.cause);
      }
    }
  }
  auto refused = exchange_pairing_code("http://127.0.0.1:" + std::to_string(test::closed_local_port()), "PC",
                                       "dev-1", "label");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().plain(), "failed to exchange connector pairing code");
}

TEST(ParseJsonText, ReportsWhereReadingStopped) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: parsed
  } cases[] = {
      {"{\"a\":\n tru}", "expected ident at line 2 column 5"},
      {"[1]", nullptr},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {"[\"\xff\\n\"]", "invalid unicode code point at line 1 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {std::string(100000, '[') + "1", "EOF while parsing a list at line 1 column 100001"},
      {std::string(512, '[') + std::string(512, ']'), nullptr},
      {std::string(513, '[') + std::string(513, ']'), "nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto r = parse_json_text(c.text);
    ASSERT_EQ(r.has_value(), c.error == nullptr) << (r ? r->dump() : r.error().full());
    if (c.error) {
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
  EXPECT_EQ(parse_json_text("[1]")->at(0), 1);
}

}  // namespace
}  // namespace tc
