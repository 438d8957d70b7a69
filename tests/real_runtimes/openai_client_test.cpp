// The local model-call endpoint as the real `openai` npm client sees it.
#include <gtest/gtest.h>

#include <future>

#include "llm_proxy/proxy_client.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/harness.h"
#include "support/host.h"
#include "support/real_runtimes.h"

namespace tc {
namespace {

using test::FakeConnection;
using test::RunningProxy;

// Fields of `extra` are merged in after the type, and `update` overwrites equal keys, so an
// `extra` that held its own "type" would replace the argument.
Json msg(std::string_view type, Json extra = Json::object()) {
  Json m = {{"type", type}};
  m.update(extra);
  return m;
}

// `arguments` is JSON text kept as a string, not a parsed object, which is why the tests compare
// it character by character with the same raw literal.
Json tool_call(const char* id, const char* name, const char* arguments) {
  return msg("llm.response.tool_call", {{"tool_call", {{"id", id}, {"name", name}, {"arguments", arguments}}}});
}

class OpenAiClient : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp runs, so the skip leaves out the test body but
  // not the construction of the server and the proxy.
  void SetUp() override {
    if (platform::platform_name() == "windows")
      GTEST_SKIP() << "Node.js for Windows opens no TCP connection under Wine 8 (connect fails with UNKNOWN, "
                      "even to a listener of its own); the client runs on Linux only";
  }

  // The proxy is initialised from `server.link()`, so the server has to be declared first; it is
  // then also destroyed last.
  FakeConnection server;
  RunningProxy proxy{server.link(), 7, "cmd-7"};

  // Runs the client in `mode` while `answers` play the server's part.
  Json ask(const test::RealRuntimes& rt, const std::string& mode, const std::vector<Json>& answers) {
    // The client thread captures `spawn` and `capture` by reference. Both outlive it because
    // `client.get()` is reached before the function returns.
    platform::SpawnOptions spawn;
    const auto script = test::from_host_path(test::source_dir().string() + "/tests/real_runtimes/openai_client.cjs");
    spawn.argv = {rt.node().string(), script.string(),
                  "http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1", proxy.key(), mode};
    spawn.env_set = {{"NODE_PATH", (rt.root / "node_modules").string()}};
    platform::CaptureOptions capture;
    capture.timeout = std::chrono::seconds(60);
    // `run_captured` returns when the program has ended, and the program waits for the model's
    // answer. Run on this thread it would block the very code that sends the answers.
    auto client = std::async(std::launch::async, [&] { return platform::run_captured(spawn, capture); });
    // Answers are addressed by request id, so the request must have arrived before the first one
    // can be sent.
    std::string id = server.next_llm_request()["request_id"];
    for (const auto& a : answers) server.answer(id, a);
    auto run = client.get();
    // Both failures come back under "error" with whatever the client printed, so a test that
    // expects "answer" shows the reason in its own message.
    if (!run) return Json{{"error", "cannot start node: " + run.error().full()}};
    auto parsed = parse_json(run->stdout_text);
    return parsed ? *parsed : Json{{"error", "no answer: " + run->stdout_text + run->stderr_text}};
  }
};

// Two tool calls in one answer stay two calls, streamed or not.
TEST_F(OpenAiClient, TwoToolCallsInOneAnswer) {
  TC_REQUIRE_REAL_RUNTIMES(rt);
  std::vector<Json> answers = {msg("llm.response.delta", {{"delta", "Looking."}}),
                               tool_call("c1", "read_file", R"({"path":"a"})"),
                               tool_call("c2", "list_dir", R"({"path":"."})"), msg("llm.response.done")};
  for (const char* mode : {"plain", "stream"}) {
    SCOPED_TRACE(mode);
    Json got = ask(rt, mode, answers);
    ASSERT_TRUE(got.contains("answer")) << got.dump();
    const Json& choice = got["answer"]["choices"][0];
    EXPECT_EQ(choice["finish_reason"], "tool_calls");
    EXPECT_EQ(choice["message"]["role"], "assistant");
    EXPECT_EQ(choice["message"]["content"], "Looking.");
    const Json& calls = choice["message"]["tool_calls"];
    ASSERT_EQ(calls.size(), 2u) << calls.dump();
    EXPECT_EQ(calls[0]["id"], "c1");
    EXPECT_EQ(calls[0]["function"]["name"], "read_file");
    EXPECT_EQ(calls[0]["function"]["arguments"], R"({"path":"a"})");
    EXPECT_EQ(calls[1]["id"], "c2");
    EXPECT_EQ(calls[1]["function"]["name"], "list_dir");
    EXPECT_EQ(calls[1]["function"]["arguments"], R"({"path":"."})");
  }
}

// A server error in the middle of a stream is an error to the client, not
// the model's answer.
TEST_F(OpenAiClient, AnErrorMidStreamRejectsTheStream) {
  TC_REQUIRE_REAL_RUNTIMES(rt);
  std::vector<Json> answers = {msg("llm.response.delta", {{"delta", "Half"}}),
                               msg("llm.response.error", {{"error", "quota exceeded"}, {"code", "quota"}})};
  for (const char* mode : {"stream", "chunks"}) {
    SCOPED_TRACE(mode);
    Json got = ask(rt, mode, answers);
    // `ask` reports a client that did not start under "error" too, so the key alone is not enough:
    // the server's own words must be in the text.
    ASSERT_TRUE(got.contains("error")) << got.dump();
    EXPECT_NE(got["error"].get<std::string>().find("quota exceeded"), std::string::npos) << got.dump();
  }
}

}  // namespace
}  // namespace tc
