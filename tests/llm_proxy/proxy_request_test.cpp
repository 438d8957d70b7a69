/*
 * Covers the steps by which the proxy takes a raw HTTP request apart: finding the end of the head,
 * reading its lines, checking the bearer key, deciding whether to relay, and parsing the body. A
 * bad content length or an incomplete request line falls back to 0 or empty text, whereas an empty
 * head and an unusable body are errors.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "llm_proxy/proxy_request.h"

namespace tc {
using namespace tc::llm_proxy;
namespace {

TEST(ProxyRequest, ContentLengthValues) {
  // Surrounding spaces and one leading plus are accepted; other malformed text gives 0, not an
  // error. 18446744073709551615 is the largest 64-bit value, and one more gives 0 instead of
  // wrapping round.
  struct Case {
    std::string_view value;
    std::uint64_t length;
  } cases[] = {
      {"12", 12}, {" 12 ", 12}, {"+12", 12}, {"", 0}, {"+", 0}, {"-5", 0}, {"1e3", 0}, {"1 2", 0}, {"++1", 0},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_content_length(c.value), c.length);
  }
}

TEST(ProxyRequest, HeadLinesGiveMethodPathKeyAndLength) {
  // Header names match in any case, and a line without a colon is skipped. Of repeated headers the
  // last one counts, even if it is unusable: 12 followed by "nope" gives length 0. A byte that is
  // not UTF-8 becomes U+FFFD, written \xef\xbf\xbd.
  struct Case {
    std::string head;
    std::string method, path;
    std::optional<std::string> authorization;
    std::uint64_t length;
  } cases[] = {
      {"POST /v1/chat/completions HTTP/1.1\r\nCONTENT-LENGTH:7\r\nAuthorization:  Bearer k \r\n", "POST",
       "/v1/chat/completions", "Bearer k", 7},
      {"POST  /x\r\n content-length : 12 \r\nno colon here\r\nX-Other: 3", "POST", "/x", std::nullopt, 12},
      {"GET /x\r\nContent-Length: 12\r\nContent-Length: nope\r\nauthorization: a\r\nAuthorization: b", "GET", "/x",
       "b", 0},
      {"GET", "GET", "", std::nullopt, 0},
      {"\r\nContent-Length: 3", "", "", std::nullopt, 3},
      {"P\xff /a\nContent-Length: 4", "P\xef\xbf\xbd", "/a", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto head = parse_request_head(c.head);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->path, c.path);
    EXPECT_EQ(head->authorization, c.authorization);
    EXPECT_EQ(head->content_length, c.length);
  }
  // Only a wholly empty head is an error; the case above that begins with CR LF has an empty
  // request line and is accepted.
  EXPECT_EQ(parse_request_head("").error().full(), "missing request line");
}

TEST(ProxyRequest, HeadEndIsTheFirstBlankLine) {
  // The result is the offset where the blank-line sequence starts: "GET / HTTP/1.1" has 14
  // characters. The same sequence inside the body is not considered.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 14u);
  EXPECT_EQ(find_head_end("\r\n\r\n"), 0u);
  // Bare line feeds do not end a head, although parse_request_head accepts one between two lines.
  EXPECT_EQ(find_head_end("GET /\n\nx"), std::nullopt);
  EXPECT_EQ(find_head_end("\r\n\r"), std::nullopt);
}

TEST(ProxyRequest, BearerKeyCheck) {
  const std::string key = "Ab3dEf6hIj9kLm";
  // The scheme matches in any case and needs at least one space after it, not a tab. The key must
  // match whole and in its exact case.
  struct Case {
    std::optional<std::string> authorization;
    bool served;
  } cases[] = {
      {"Bearer " + key, true},         {"bearer " + key, true},         {"BEARER    " + key, true},
      {std::nullopt, false},           {"Bearer", false},               {"Bearer ", false},
      {"Bearer\t" + key, false},       {"Bearer" + key, false},         {"Basic " + key, false},
      {"Bearer " + key + "x", false},  {"Bearer " + key.substr(1), false}, {"Bearer ab3dEf6hIj9kLm", false},
      {key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    EXPECT_EQ(bearer_key_matches(c.authorization, key), c.served);
  }
}

TEST(ProxyRequest, OnlyPostToChatCompletionsIsRelayed) {
  // The path has to end in /chat/completions exactly, whatever comes before it, so a query string
  // or a trailing slash rules it out.
  struct Case {
    std::string_view method, path;
    bool relayed;
  } cases[] = {
      {"POST", "/v1/chat/completions", true},   {"POST", "/chat/completions", true},
      {"POST", "/any/prefix/chat/completions", true}, {"post", "/v1/chat/completions", false},
      {"GET", "/v1/chat/completions", false},   {"POST", "/v1/chat/completions?x=1", false},
      {"POST", "/v1/chat/completions/", false}, {"POST", "/v1/Chat/Completions", false},
      {"POST", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    EXPECT_EQ(is_chat_completions_request(c.method, c.path), c.relayed);
  }
}

TEST(ProxyRequest, ChatBodyIsOneJsonValue) {
  // Nesting is accepted up to 512 levels and refused at 513; brackets inside a string do not
  // count, as the 600 of them show. A byte order mark and a form feed are not JSON whitespace, so
  // both are refused.
  struct Case {
    std::string body;
    bool parsed;
  } cases[] = {
      {"{}", true},
      {" \t\r\n[1] \n", true},
      {"\"text\"", true},
      {"", false},
      {"{} x", false},
      {"{}{}", false},
      {"\xEF\xBB\xBF{}", false},
      {"\f{}", false},
      {"{\"a\":\"\xff\"}", false},
      {std::string(512, '[') + std::string(512, ']'), true},
      {"[\"" + std::string(600, '[') + "\"]", true},
      {std::string(513, '[') + std::string(513, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    auto body = parse_chat_body(c.body);
    EXPECT_EQ(body.has_value(), c.parsed);
    if (!body) {
      // The plain text stays the same for each kind of bad body; what differs belongs in the
      // single cause behind it.
      EXPECT_EQ(body.error().plain(), "invalid chat/completions json");
      EXPECT_EQ(body.error().causes().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace tc
