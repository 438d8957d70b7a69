/*
 * Drives a local LLM proxy over real connections while the test itself plays the server behind it.
 * A chat request that a client sends comes out of the fake connection as an llm.request; the test
 * reads the request id from it, feeds answers back under that id, and compares what the client
 * receives. The id is made by the proxy, so the request has to be taken from the queue before it
 * can be answered. The registry holds an entry for a call while it is open, and many tests end by
 * checking that the entry is gone. Streamed calls get event-stream chunks, the others one JSON
 * reply.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "llm_proxy/proxy_client.h"
#include "server/http_client.h"
#include "support/capture_stderr.h"
#include "support/scoped_env.h"

namespace tc {
using namespace tc::llm_proxy;
namespace {

using test::FakeConnection;
using test::http_request;
using test::RawClient;
using test::RunningProxy;
using test::split_reply;

// The same route without the /v1 prefix is served too; the request id test posts to it.
const std::string kChat = "/v1/chat/completions";

// Builds a server message without its request id, which goes to server.answer separately. The
// extra fields are copied in after the type, so an extra field named "type" would replace it.
Json msg(std::string_view type, Json extra = Json::object()) {
  Json m = Json::object();
  m["type"] = type;
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// The delta and the finish reason are pasted in as raw JSON, so a finish word must bring its own
// quotes, as in "\"stop\"", while the default stays a bare null. The id is not escaped either.
std::string chunk(const std::string& id, const std::string& delta_json, const std::string& finish = "null") {
  return "data: {\"id\":\"" + id + "\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":" +
         delta_json + ",\"finish_reason\":" + finish + "}]}\n\n";
}

// There is no Content-Length: the reply ends where the connection closes, which is why the
// streamed tests can compare everything that was read up to that point.
const std::string kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
    "Connection: close\r\n\r\n";

class ProxyServer : public ::testing::Test {
 protected:
  // Must stay above the proxy: members are built in order of declaration, and the proxy takes its
  // link from this object. It is also destroyed after the proxy for the same reason.
  FakeConnection server;
  RunningProxy proxy{server.link(), 42, "cmd-42"};

  // Signs the request with the fixture proxy's key. Tests that start a second proxy build their
  // requests by hand, because a key is good at its own proxy and gets 401 at the other.
  std::string chat(const Json& body) const { return http_request("POST", kChat, proxy.key(), body.dump()); }
};

// Eight answers go in and the whole reply is compared as one string, so a missing, extra or
// reordered chunk fails. The role belongs to the first chunk alone, here the reasoning one.
TEST_F(ProxyServer, StreamedReplyCarriesEveryAnswerKindInOrder) {
  Json body = {{"model", "deepseek-chat"}, {"stream", true}, {"messages", Json::array({{{"role", "user"}}})}};
  auto client = proxy.send(chat(body));

  // Takes the message in its queued form, with text and trace, where next_llm_request hands back
  // parsed JSON. Comparing the text also pins its compact form.
  auto queued = server.next_outgoing();
  ASSERT_TRUE(queued);
  Json request = *parse_json(queued->json_text);
  std::string id = request["request_id"];
  EXPECT_TRUE(id.starts_with("llm-42-")) << id;
  EXPECT_EQ(queued->json_text, dump_compact(Json{{"type", "llm.request"},
                                                 {"request_id", id},
                                                 {"task_id", 42},
                                                 {"stream", true},
                                                 {"connector_command_id", "cmd-42"},
                                                 {"model", "deepseek-chat"},
                                                 {"payload", body}}));
  // The trace of a request carries the request id as its command id. A cancel message carries the
  // connector's command id there instead, as the test of departed clients checks.
  ASSERT_TRUE(queued->trace);
  EXPECT_EQ(queued->trace->command_id, id);
  EXPECT_EQ(queued->trace->phase, "ws_writer_sent");
  EXPECT_EQ(queued->trace->detail, "task_id=42 message_type=llm.request");
  EXPECT_TRUE(server.registry().contains(id));

  server.answer(id, msg("llm.response.reasoning", {{"delta", "think"}}));
  server.answer(id, msg("llm.response.delta", {{"delta", "Hel\"lo\n"}}));
  // A delta without text still makes a chunk, with empty content, while a heartbeat becomes a ping
  // comment and an unknown type leaves no bytes at all.
  server.answer(id, msg("llm.response.delta"));
  server.answer(id, msg("llm.response.heartbeat"));
  server.answer(id, msg("llm.response.unknown", {{"delta", "ignored"}}));
  server.answer(id, msg("llm.response.tool_call", {{"tool_call", {{"id", "c1"}, {"name", "ls"}, {"arguments", "{}"}}}}));
  // A tool call without its data is not dropped: it takes the next index, 1, with an empty id and
  // name and "{}" as arguments.
  server.answer(id, msg("llm.response.tool_call"));
  // The done message names no finish reason. The proxy ends with "tool_calls" because tool calls
  // were sent, though text was sent as well; an answer of text alone ends with "stop".
  server.answer(id, msg("llm.response.done"));

  const std::string tool1 =
      "{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"ls\","
      "\"arguments\":\"{}\"}}]}";
  const std::string tool2 =
      "{\"tool_calls\":[{\"index\":1,\"id\":\"\",\"type\":\"function\",\"function\":{\"name\":\"\","
      "\"arguments\":\"{}\"}}]}";
  EXPECT_EQ(client->read_all(), kSseHead + chunk(id, "{\"role\":\"assistant\",\"reasoning_content\":\"think\"}") +
                                    chunk(id, "{\"content\":\"Hel\\\"lo\\n\"}") + chunk(id, "{\"content\":\"\"}") +
                                    ": ping\n\n" + chunk(id, tool1) + chunk(id, tool2) +
                                    chunk(id, "{}", "\"tool_calls\"") + "data: [DONE]\n\n");
  EXPECT_FALSE(server.registry().contains(id));
}

// The error event makes an OpenAI client raise the error rather than take
// it for the answer; the text and "stop" after it serve clients that skip it.
TEST_F(ProxyServer, StreamedServerErrorIsAnErrorEventThenItsTextAndStop) {
  // The text is what a client that skips the event gets to read; the event is the JSON behind
  // "data: ". The second case has neither text nor code and shows the defaults for both.
  struct Case {
    Json error;
    std::string text;
    std::string event;
  } cases[] = {
      {msg("llm.response.error", {{"error", "quota exceeded"}, {"code", "quota"}}), "quota exceeded",
       "{\"error\":{\"message\":\"quota exceeded\",\"code\":\"quota\"}}"},
      {msg("llm.response.error"), "llm request failed",
       "{\"error\":{\"message\":\"llm request failed\",\"code\":\"llm_response_error\"}}"},
  };
  for (auto& c : cases) {
    auto client = proxy.send(chat({{"stream", true}}));
    std::string id = server.next_llm_request()["request_id"];
    // This delta uses up the role, so the error text that follows is expected in a chunk with
    // content alone.
    server.answer(id, msg("llm.response.delta", {{"delta", "a"}}));
    server.answer(id, c.error);
    EXPECT_EQ(client->read_all(), kSseHead + chunk(id, "{\"role\":\"assistant\",\"content\":\"a\"}") + "data: " +
                                      c.event + "\n\n" + chunk(id, "{\"content\":\"" + c.text + "\"}") +
                                      chunk(id, "{}", "\"stop\"") + "data: [DONE]\n\n");
  }
}

// Without streaming the proxy gathers pieces by kind until the call ends: "r1" and "r2" become
// "r1r2" although text came between them, and "Hi ", a delta without text and "there" become "Hi
// there". Fields for reasoning and tool calls appear just where such pieces came. An error
// discards the text gathered so far, so "lost" is not in the reply, and an error value that is not
// text, such as 3, gives way to the default message.
TEST_F(ProxyServer, SingleRepliesCollectTheAnswer) {
  struct Case {
    std::string name;
    Json body;
    std::vector<Json> answers;
    std::string status_line;
    Json reply;  // "{id}" in it stands for the request id
  } cases[] = {
      {"text and reasoning",
       {{"model", "m"}},
       {msg("llm.response.reasoning", {{"delta", "r1"}}), msg("llm.response.delta", {{"delta", "Hi "}}),
        msg("llm.response.heartbeat"), msg("llm.response.delta"), msg("llm.response.reasoning", {{"delta", "r2"}}),
        msg("llm.response.delta", {{"delta", "there"}}), msg("llm.response.done")},
       "HTTP/1.1 200 OK",
       {{"id", "{id}"},
        {"object", "chat.completion"},
        {"choices",
         {{{"index", 0},
           {"message", {{"role", "assistant"}, {"content", "Hi there"}, {"reasoning_content", "r1r2"}}},
           {"finish_reason", "stop"}}}}}},
      {"nothing but done, stream given as text",
       {{"stream", "true"}},
       {msg("llm.response.done")},
       "HTTP/1.1 200 OK",
       {{"id", "{id}"},
        {"object", "chat.completion"},
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", ""}}}, {"finish_reason", "stop"}}}}}},
      {"tool calls are kept",
       {{"stream", false}},
       {msg("llm.response.tool_call", {{"tool_call", {{"id", "c"}, {"name", "ls"}, {"arguments", "{\"a\":1}"}}}}),
        msg("llm.response.done")},
       "HTTP/1.1 200 OK",
       {{"id", "{id}"},
        {"object", "chat.completion"},
        {"choices",
         {{{"index", 0},
           {"message",
            {{"role", "assistant"},
             {"content", ""},
             {"tool_calls",
              {{{"id", "c"}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", "{\"a\":1}"}}}}}}}},
           {"finish_reason", "tool_calls"}}}}}},
      {"server error",
       Json::object(),
       {msg("llm.response.delta", {{"delta", "lost"}}), msg("llm.response.error", {{"error", "boom"}, {"code", "c1"}})},
       "HTTP/1.1 500 Error",
       {{"error", {{"message", "boom"}, {"code", "c1"}}}}},
      {"server error without text",
       Json::object(),
       {msg("llm.response.error", {{"error", 3}})},
       "HTTP/1.1 500 Error",
       {{"error", {{"message", "llm request failed"}, {"code", "llm_response_error"}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = proxy.send(chat(c.body));
    Json request = server.next_llm_request();
    std::string id = request["request_id"];
    // Streaming needs a JSON true: a missing field, false and the text "true" are all relayed as
    // false and answered with a single reply.
    EXPECT_EQ(request["stream"], false);
    for (auto& answer : c.answers) server.answer(id, answer);
    auto reply = split_reply(client->read_all());
    EXPECT_EQ(reply.status_line, c.status_line);
    std::string expected = dump_compact(c.reply);
    // The id has to go in before the sizes are compared, because Content-Length below is taken
    // from the finished text. The 4 is the length of "{id}"; the error replies do not contain it
    // and stay as they are.
    if (auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, id);
    EXPECT_EQ(reply.body, expected);
    EXPECT_EQ(reply.head, "Content-Type: application/json\r\nContent-Length: " + std::to_string(expected.size()) +
                              "\r\nConnection: close\r\n");
    EXPECT_FALSE(server.registry().contains(id));
  }
}

// The body need not be an object. An array has no model, so null is relayed, and a model that is a
// number or an object goes through unconverted. White space after the JSON is accepted, while
// other trailing text is refused in the test of refused requests.
TEST_F(ProxyServer, AnyJsonBodyIsRelayedAsItsPayload) {
  struct Case {
    std::string body;
    Json model;
  } cases[] = {
      {"[1,2]", nullptr},
      {"{\"model\":{\"n\":1}} \r\n\t", Json{{"n", 1}}},
      {"{\"model\":7}", 7},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto client = proxy.send(http_request("POST", kChat, proxy.key(), c.body));
    Json request = server.next_llm_request();
    EXPECT_EQ(request["stream"], false);
    EXPECT_EQ(request["model"], c.model);
    EXPECT_EQ(request["payload"], *parse_json(c.body));
    server.answer(request["request_id"], msg("llm.response.done"));
    EXPECT_EQ(split_reply(client->read_all()).status_line, "HTTP/1.1 200 OK");
  }
}

// The number at the end of an id comes from one count shared by the proxies, so it rises even when
// the calls alternate between them. A negative task id keeps its sign, which gives "llm--3-"
// followed by the number.
TEST_F(ProxyServer, RequestIdsKeepRisingAcrossProxiesAndKeepTheTaskSign) {
  RunningProxy other(server.link(), -3, "cmd-neg");
  // Starting from zero with a strict comparison also means that the first number must be at least
  // 1. Gaps between the numbers are allowed.
  std::uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    const RunningProxy& p = i == 1 ? other : proxy;
    auto client = p.send(http_request("POST", "/chat/completions", p.key(), "{}"));
    std::string id = server.next_llm_request()["request_id"];
    std::string prefix = i == 1 ? "llm--3-" : "llm-42-";
    // Stops the test here on a wrong prefix, since the text cut off below would then not be a
    // plain number and std::stoull could throw.
    ASSERT_TRUE(id.starts_with(prefix)) << id;
    std::uint64_t n = std::stoull(id.substr(prefix.size()));
    EXPECT_GT(n, last);
    last = n;
    server.answer(id, msg("llm.response.done"));
    client->read_all();
  }
}

// The cases also fix the order of the checks. The key comes first, and a wrong path is reported as
// 404 to a caller whose key was accepted. The JSON is looked at after the path, so a body that
// does not parse gives 500 on the chat route.
TEST_F(ProxyServer, RefusedRequestsAreAnsweredWithoutRelaying) {
  const std::string key = proxy.key();
  const std::string chat_body = "{\"stream\":true}";
  // Puts any Authorization value in place, which http_request does not allow since it takes just
  // the key. The body is good JSON, so a refusal comes from the header or the path.
  auto with_auth = [&](const std::string& auth, const std::string& path = kChat) {
    return "POST " + path + " HTTP/1.1\r\nAuthorization: " + auth + "\r\nContent-Length: " +
           std::to_string(chat_body.size()) + "\r\n\r\n" + chat_body;
  };
  const std::string not_found = "{\"error\":{\"message\":\"not found\"}}";
  const std::string bad_json = "{\"error\":{\"message\":\"invalid chat/completions json\"}}";
  // The wrong key has 14 characters like a real one, so its content decides and not its length.
  // Without a Content-Length the "{}" is not read as a body. Bare line feeds do not end a head, so
  // the 66000 bytes after them count towards the head limit. The announced 40000000000 bytes
  // exceed 32 bits and are refused although a single byte follows.
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;  // empty: only the status is checked
  } cases[] = {
      {"no key", "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 401 Error", ""},
      {"wrong key", with_auth("Bearer " + std::string(14, 'x')), "HTTP/1.1 401 Error", ""},
      {"other scheme", with_auth("Basic " + key), "HTTP/1.1 401 Error", ""},
      {"lower-case scheme, wrong path", with_auth("bearer   " + key, "/v1/models"), "HTTP/1.1 404 Error", not_found},
      {"lower-case method", http_request("post", kChat, key, "{}"), "HTTP/1.1 404 Error", not_found},
      {"GET", http_request("GET", kChat, key, ""), "HTTP/1.1 404 Error", not_found},
      {"query string", http_request("POST", kChat + "?a=1", key, "{}"), "HTTP/1.1 404 Error", not_found},
      {"trailing slash", http_request("POST", kChat + "/", key, "{}"), "HTTP/1.1 404 Error", not_found},
      {"no length", "POST /chat/completions HTTP/1.0\r\nAuthorization: Bearer " + key + "\r\n\r\n{}",
       "HTTP/1.1 500 Error", bad_json},
      {"trailing junk", http_request("POST", kChat, key, "{} x"), "HTTP/1.1 500 Error", bad_json},
      {"empty head", "\r\n\r\n", "HTTP/1.1 500 Error", "{\"error\":{\"message\":\"missing request line\"}}"},
      {"bare line feeds", "POST /x HTTP/1.1\nAuthorization: Bearer " + key + "\n\n" + std::string(66000, 'a'),
       "HTTP/1.1 500 Error", "{\"error\":{\"message\":\"request headers too large\"}}"},
      {"huge body announced", "POST /v1/chat/completions HTTP/1.1\r\nAuthorization: Bearer " + key +
                                  "\r\nContent-Length: 40000000000\r\n\r\n{",
       "HTTP/1.1 413 Error", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = split_reply(proxy.exchange(c.request));
    EXPECT_EQ(reply.status_line, c.status_line);
    // The 401 text is the same for a missing key, a wrong key and another scheme, so it is checked
    // here once for the cases that leave their body empty.
    if (c.status_line == "HTTP/1.1 401 Error") {
      EXPECT_EQ(reply.body, "{\"error\":{\"message\":\"missing or invalid local llm proxy key\"}}");
    } else if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // Checked after the loop, so it covers all the cases: no refused request was queued for the
  // server or left an entry in the registry.
  EXPECT_TRUE(server.nothing_queued());
  EXPECT_EQ(server.registry().size(), 0u);
}

TEST_F(ProxyServer, HeadSizeLimitCountsTheBytesBeforeTheTerminator) {
  // The total includes the four bytes of the terminator. It must be at least the length of the
  // start plus 4, or the unsigned subtraction wraps to a huge padding length.
  auto head_of = [&](std::size_t total) {
    std::string start = "GET /x HTTP/1.1\r\nAuthorization: Bearer " + proxy.key() + "\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  // Here 65532 bytes come before the terminator, in the next case 65536, and in the last one
  // 69996. A 404 means that the head was accepted and the path looked up.
  EXPECT_EQ(split_reply(proxy.exchange(head_of(65536))).status_line, "HTTP/1.1 404 Error");
  EXPECT_EQ(split_reply(proxy.exchange(head_of(65540))).status_line, "HTTP/1.1 404 Error")
      << "a terminator in the read that crosses the limit is still found";
  EXPECT_EQ(split_reply(proxy.exchange(head_of(70000))).body,
            "{\"error\":{\"message\":\"request headers too large\"}}");
}

// The first client announces 100 bytes and sends 59: 13 of JSON and 46 spaces.
TEST_F(ProxyServer, BodyCutShortIsNoBodyAndBytesAfterTheBodyAreIgnored) {
  auto cut = proxy.send("POST /v1/chat/completions HTTP/1.1\r\nAuthorization: Bearer " + proxy.key() +
                        "\r\nContent-Length: 100\r\n\r\n" + "{\"messages\":[" + std::string(46, ' '));
  // Closes just the sending side. The proxy learns that the other 41 bytes will not come, and the
  // client can still read its reply.
  cut->shutdown_write();
  EXPECT_EQ(split_reply(cut->read_all()).body, "{\"error\":{\"message\":\"invalid chat/completions json\"}}");

  // Both requests arrive on one connection. The first one's Content-Length ends its body, and what
  // follows is neither served nor joined to the payload.
  auto two = proxy.send(http_request("POST", kChat, proxy.key(), "{\"n\":1}") +
                        http_request("POST", kChat, proxy.key(), "{\"n\":2}"));
  Json request = server.next_llm_request();
  EXPECT_EQ(request["payload"], (Json{{"n", 1}}));
  server.answer(request["request_id"], msg("llm.response.done"));
  auto reply = two->read_all();
  EXPECT_EQ(split_reply(reply).status_line, "HTTP/1.1 200 OK");
  // The search starts at 1 to step over the status line at position 0, so a match would be a
  // second reply.
  EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "one reply per connection";
  EXPECT_TRUE(server.nothing_queued());
}

// A client that goes away, streamed or not, at once or after part of the
// answer, ends its call: the entry goes and the server hears llm.cancel,
// without waiting for the server's next message.
TEST_F(ProxyServer, ClientGoneCancelsItsCall) {
  for (bool stream : {true, false}) {
    for (bool answered_in_part : {false, true}) {
      SCOPED_TRACE(std::string(stream ? "streamed" : "single") + (answered_in_part ? ", part answered" : ""));
      auto client = proxy.send(chat({{"stream", stream}}));
      std::string id = server.next_llm_request()["request_id"];
      if (answered_in_part) {
        server.answer(id, msg("llm.response.delta", {{"delta", "a"}}));
        // Reading some bytes proves that the reply was under way before the client left. A single
        // reply sends nothing until the answer is complete, so there is nothing to wait for in
        // that case.
        if (stream) {
          char first[200];
          EXPECT_GT(client->read_some(first, sizeof first), 0) << "the stream has begun";
        }
      }
      client->close();
      // No further answer is given after the close, so this message can come only from the proxy
      // noticing by itself that the client has gone.
      auto cancel = server.next_outgoing();
      ASSERT_TRUE(cancel);
      EXPECT_EQ(cancel->json_text, dump_compact(Json{{"type", "llm.cancel"},
                                                     {"task_id", 42},
                                                     {"connector_command_id", "cmd-42"},
                                                     {"request_ids", {id}}}));
      ASSERT_TRUE(cancel->trace);
      EXPECT_EQ(cancel->trace->command_id, "cmd-42");
      EXPECT_EQ(cancel->trace->detail, "task_id=42 message_type=llm.cancel");
      EXPECT_FALSE(server.registry().contains(id));
    }
  }

  // The proxy serves on.
  auto next = proxy.send(chat(Json::object()));
  std::string next_id = server.next_llm_request()["request_id"];
  server.answer(next_id, msg("llm.response.done"));
  EXPECT_EQ(split_reply(next->read_all()).status_line, "HTTP/1.1 200 OK");
}

// Calls are served side by side: a client that never finishes its head, or
// a call still waiting for its answer, holds up no other call.
TEST_F(ProxyServer, ConnectionsAreServedConcurrently) {
  // The head breaks off inside a header name and the connection stays open, so the proxy has to go
  // on waiting for the rest.
  RawClient stalled(proxy.port());
  ASSERT_TRUE(stalled.send("POST /v1/chat/completions HTTP/1.1\r\nContent-Le"));
  auto first = proxy.send(chat({{"stream", true}}));
  auto second = proxy.send(chat(Json::object()));
  std::string id1 = server.next_llm_request()["request_id"];
  std::string id2 = server.next_llm_request()["request_id"];
  EXPECT_TRUE(stalled.nothing_to_read()) << "the stalled client has had no answer yet";

  // The two requests may be queued in either order, so it is not known which id belongs to which
  // client. Both are answered before either reply is read, which makes the pairing irrelevant.
  server.answer(id2, msg("llm.response.done"));
  server.answer(id1, msg("llm.response.done"));
  EXPECT_EQ(split_reply(second->read_all()).status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(first->read_all().ends_with("data: [DONE]\n\n"));
  // The stalled client is let go once the head has had its time.
  EXPECT_EQ(split_reply(stalled.read_all()).body,
            "{\"error\":{\"message\":\"request headers not received within 5 seconds\"}}");
}

// Beyond the limit a connection waits for a free slot instead of being
// refused or getting a thread of its own.
TEST_F(ProxyServer, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
  // Keeps the connections open, and with them their slots, until the end of the test.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kLlmProxyMaxConnections; ++i) {
    clients.push_back(proxy.send(chat(Json::object())));
    // Taking the id before the next client is sent keeps clients[i] and ids[i] together, which the
    // answer to the first client relies on.
    ids.push_back(server.next_llm_request()["request_id"]);
  }
  auto waiting = proxy.send(chat(Json::object()));
  // Gives the proxy time to relay the extra call if it were going to. Without the pause the queue
  // could be empty merely because the check came too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server.nothing_queued()) << "relayed beyond the limit";

  server.answer(ids[0], msg("llm.response.done"));
  EXPECT_EQ(split_reply(clients[0]->read_all()).status_line, "HTTP/1.1 200 OK");
  // Finishing the first call is what lets this request through; the other clients still hold their
  // slots.
  std::string late = server.next_llm_request()["request_id"];
  server.answer(late, msg("llm.response.done"));
  EXPECT_EQ(split_reply(waiting->read_all()).status_line, "HTTP/1.1 200 OK");
  for (std::size_t i = 1; i < ids.size(); ++i) server.answer(ids[i], msg("llm.response.done"));
  for (auto& c : clients) c->read_all();
}

TEST_F(ProxyServer, SilenceBeyondTheIdleLimitEndsTheCallWithAnError) {
  auto env = std::make_unique<test::ScopedEnv>();
  // The proxy was started by the fixture before this point, so the limit has to be read later than
  // that for the value to count. With 0 a call times out without waiting for an answer.
  env->set("TESSARYN_LLM_PROXY_RESPONSE_TIMEOUT_SECS", "0");
  test::StderrCapture stderr_capture;
  // Nothing is answered here, so the read ends because the proxy gives up. That is why the request
  // is taken from the queue afterwards, just to learn its id.
  auto streamed = proxy.send(chat({{"stream", true}}))->read_all();
  std::string id1 = server.next_llm_request()["request_id"];
  auto single = split_reply(proxy.send(chat(Json::object()))->read_all());
  std::string id2 = server.next_llm_request()["request_id"];
  env.reset();

  std::string why1 = "llm proxy idle timeout request_id=" + id1 + " timeout_secs=0";
  // This error comes from the proxy and differs from one sent by the server: the event has no code
  // and the finish reason is "error", not "stop". No delta came before it, so its text chunk
  // carries the role.
  EXPECT_EQ(streamed, kSseHead + "data: {\"error\":{\"message\":\"" + why1 + "\"}}\n\n" +
                          chunk(id1, "{\"role\":\"assistant\",\"content\":\"" + why1 + "\"}") +
                          chunk(id1, "{}", "\"error\"") + "data: [DONE]\n\n");
  std::string why2 = "llm proxy idle timeout request_id=" + id2 + " timeout_secs=0";
  EXPECT_EQ(single.status_line, "HTTP/1.1 500 Error");
  EXPECT_EQ(single.body, dump_compact(Json{{"error", {{"message", why2}}}}));
  EXPECT_EQ(server.registry().size(), 0u);
  auto lines = stderr_capture.text();
  EXPECT_NE(lines.find("llm proxy stream error request_id=" + id1 + ": " + why1 + "\n"), std::string::npos);
  EXPECT_NE(lines.find("llm proxy non-stream error request_id=" + id2 + ": " + why2 + "\n"), std::string::npos);
}

TEST_F(ProxyServer, ConnectionEndAnswersWaitingCallsAtOnceAndLaterCallsFail) {
  RunningProxy second(server.link(), 43, "cmd-43");
  auto streamed = proxy.send(chat({{"stream", true}}));
  auto single = second.send(http_request("POST", kChat, second.key(), "{}"));
  std::string id1 = server.next_llm_request()["request_id"];
  std::string id2 = server.next_llm_request()["request_id"];
  // The two requests can arrive in either order. The task number inside the id tells them apart,
  // and id1 must be the streamed call of task 42 for the chunks expected below.
  if (id1.starts_with("llm-43-")) std::swap(id1, id2);

  server.end();
  // The end of the connection reaches a waiting call in the form of a server error, with a code
  // and the finish reason "stop".
  EXPECT_EQ(streamed->read_all(),
            kSseHead +
                "data: {\"error\":{\"message\":\"connector websocket connection closed\",\"code\":\"connection_closed\"}}\n\n" +
                chunk(id1, "{\"role\":\"assistant\",\"content\":\"connector websocket connection closed\"}") +
                chunk(id1, "{}", "\"stop\"") + "data: [DONE]\n\n");
  EXPECT_EQ(split_reply(single->read_all()).body,
            "{\"error\":{\"message\":\"connector websocket connection closed\",\"code\":\"connection_closed\"}}");

  // The call asks for a stream but fails before one has begun, so it gets a plain JSON reply with
  // status 500 and no event-stream head.
  auto late = split_reply(proxy.exchange(chat({{"stream", true}})));
  EXPECT_EQ(late.status_line, "HTTP/1.1 500 Error");
  EXPECT_EQ(late.body, "{\"error\":{\"message\":\"connector websocket writer stopped\"}}");
  EXPECT_EQ(server.registry().size(), 0u);
}

// Calls are released by connector command and not by proxy: two proxies share "cmd-42" and both
// lose their call, while the one of "cmd-44" goes on.
TEST_F(ProxyServer, CancelReleasesOnlyTheCommandsCalls) {
  RunningProxy same_command(server.link(), 42, "cmd-42");
  RunningProxy other_command(server.link(), 44, "cmd-44");
  auto streamed = proxy.send(chat({{"stream", true}}));
  auto single = same_command.send(http_request("POST", kChat, same_command.key(), "{}"));
  auto other = other_command.send(http_request("POST", kChat, other_command.key(), "{}"));
  std::vector<Json> requests = {server.next_llm_request(), server.next_llm_request(), server.next_llm_request()};
  std::string other_id;
  std::vector<std::string> cancelled_ids;
  // The choice yields the string to assign to: other_id for the third proxy's request, or a new
  // element at the end of the list for the rest. This sorts the ids whatever order they came in.
  for (auto& r : requests) (r["connector_command_id"] == "cmd-44" ? other_id : cancelled_ids.emplace_back()) = r["request_id"];
  // The release returns its ids in ascending text order, so the list has to be put in the same
  // order to compare equal.
  std::sort(cancelled_ids.begin(), cancelled_ids.end());

  EXPECT_EQ(release_command_llm_requests(server.registry(), "cmd-42"), cancelled_ids);
  auto stream_text = streamed->read_all();
  EXPECT_NE(stream_text.find("data: {\"error\":{\"message\":\"task cancelled by user\",\"code\":\"task_cancelled\"}}\n\n"),
            std::string::npos)
      << stream_text;
  EXPECT_TRUE(stream_text.ends_with(",\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"));
  EXPECT_EQ(split_reply(single->read_all()).body,
            "{\"error\":{\"message\":\"task cancelled by user\",\"code\":\"task_cancelled\"}}");
  EXPECT_EQ(server.registry().size(), 1u);
  EXPECT_TRUE(server.registry().contains(other_id));

  // The call that was left alone must still take answers and finish normally after the release.
  server.answer(other_id, msg("llm.response.delta", {{"delta", "fine"}}));
  server.answer(other_id, msg("llm.response.done"));
  EXPECT_EQ(body_json(split_reply(other->read_all()))["choices"][0]["message"]["content"], "fine");
}

TEST_F(ProxyServer, StopAnswersTheRequestInHandThenClosesUnanswered) {
  auto client = proxy.send(chat(Json::object()));
  std::string id = server.next_llm_request()["request_id"];
  // Returns while the call is still open. The answer is given further down by this same thread, so
  // a stop that waited for the call would never get it.
  stop_llm_proxy(proxy.handle());
  server.answer(id, msg("llm.response.done"));
  EXPECT_EQ(split_reply(client->read_all()).status_line, "HTTP/1.1 200 OK");

  RawClient after(proxy.port());
  // After the stop a connection may be refused or still be accepted. Either is fine as long as an
  // accepted one closes without a byte and its request is not relayed.
  if (after.connected()) {
    after.send(chat(Json::object()));
    EXPECT_EQ(after.read_all(), "");
  }
  EXPECT_TRUE(server.nothing_queued());
}

TEST_F(ProxyServer, ProxiesOfTwoRunsKeepTheirOwnPortAndKey) {
  RunningProxy second(server.link(), 43, "cmd-43");
  EXPECT_NE(second.port(), proxy.port());
  EXPECT_NE(second.key(), proxy.key());
  for (const auto* key : {&proxy.key(), &second.key()}) {
    // The length matters to the test of refused requests, whose wrong key is built with the same
    // 14 characters.
    EXPECT_EQ(key->size(), 14u);
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    for (char c : *key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *key;
  }
  // The address ends in /v1, so a client adds just /chat/completions to it.
  EXPECT_EQ(llm_proxy_base_url(second.handle()), "http://127.0.0.1:" + std::to_string(second.port()) + "/v1");
  auto refused = split_reply(second.exchange(http_request("POST", kChat, proxy.key(), "{}")));
  EXPECT_EQ(refused.status_line, "HTTP/1.1 401 Error");
}

// The connector's own HTTP client: libcurl on Linux, WinHTTP on Windows.
TEST_F(ProxyServer, AnOrdinaryHttpClientReadsTheStream) {
  std::string received;
  int status = 0;
  // The request blocks until the whole reply has arrived, so it needs a thread of its own while
  // this one plays the server and answers.
  std::thread client([&] {
    server::HttpRequest request;
    request.method = "POST";
    request.url = llm_proxy_base_url(proxy.handle()) + "/chat/completions";
    request.headers = {{"Authorization", "Bearer " + proxy.key()}, {"Content-Type", "application/json"}};
    request.body = "{\"stream\":true}";
    auto response = server::HttpClient({.timeout = std::chrono::seconds(60)}).send(request);
    EXPECT_TRUE(response) << response.error().full();
    // Leaves the status at 0 and the text empty, so the checks after the join fail as well instead
    // of reading a missing response.
    if (!response) return;
    status = response->status;
    received = response->body;
  });
  std::string id = server.next_llm_request()["request_id"];
  server.answer(id, msg("llm.response.delta", {{"delta", "hi"}}));
  server.answer(id, msg("llm.response.done"));
  // The client thread writes status and received without a lock; they may be read only once it has
  // ended.
  client.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received, chunk(id, "{\"role\":\"assistant\",\"content\":\"hi\"}") + chunk(id, "{}", "\"stop\"") + "data: [DONE]\n\n");
}

}  // namespace
}  // namespace tc
