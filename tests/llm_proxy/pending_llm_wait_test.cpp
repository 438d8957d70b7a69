/*
 * Follows a waiting model call through PendingLlmRegistry. Registering a request gives a receiver,
 * routing puts messages into it by request_id, and a closing message or a general release removes
 * the entry. What was delivered before the removal can still be read; after that the receiver
 * reports a disconnect. The first test covers how the text of the timeout setting becomes seconds.
 */
#include <gtest/gtest.h>


#include "common/json.h"
#include "llm_proxy/pending_llm.h"
#include "support/scoped_env.h"

namespace tc {
using namespace tc::llm_proxy;
namespace {

TEST(PendingLlmWait, ResponseTimeoutSetting) {
  // One leading plus is allowed; unset, malformed or negative text gives 900, and larger numbers
  // are cut to 3600. So 18446744073709551615 still parses and becomes 3600, while one more
  // overflows 64 bits and falls back to 900.
  struct Case {
    const char* value;
    std::uint64_t secs;
  } cases[] = {
      {nullptr, 900}, {"", 900},    {"+30", 30},   {"30", 30},     {" 30", 900},
      {"30 ", 900},   {"-1", 900},  {"+", 900},    {"0", 0},       {"7200", 3600},
      {"3600", 3600}, {"1e3", 900}, {"++5", 900},  {"18446744073709551615", 3600},
      {"18446744073709551616", 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(llm_response_timeout_secs(c.value), c.secs);
  }
}

TEST(PendingLlmWait, WaitEndsWithTheMessageTheIdleLimitOrTheEntrysEnd) {
  test::ScopedEnv env;
  // With a limit of zero a wait on an empty queue fails at once, yet a message already there is
  // still returned, as the later reads show.
  env.set("TESSARYN_LLM_PROXY_RESPONSE_TIMEOUT_SECS", "0");
  PendingLlmRegistry registry;
  auto rx = register_pending_llm_request(registry, "llm-7-1", "cmd-7", 7);

  auto idle = recv_llm_response(rx, "llm-7-1");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().full(), "llm proxy idle timeout request_id=llm-7-1 timeout_secs=0");

  Json delta = {{"type", "llm.response.delta"}, {"request_id", "llm-7-1"}, {"extra", {1, 2}}};
  // The idle timeout above did not remove the entry, so this message still reaches rx.
  EXPECT_TRUE(route_llm_response(registry, delta));
  EXPECT_TRUE(route_llm_response(registry, Json{{"type", "llm.response.done"}, {"request_id", "llm-7-1"}}));
  // The done message removes the entry while both messages are still unread.
  EXPECT_FALSE(registry.contains("llm-7-1"));

  auto first = recv_llm_response(rx, "llm-7-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, delta);
  auto done = recv_llm_response(rx, "llm-7-1");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["type"], "llm.response.done");
  // Once the two queued messages are read, the removed entry shows as a disconnect and no longer
  // as an idle timeout.
  auto gone = recv_llm_response(rx, "llm-7-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().full(), "llm proxy channel disconnected request_id=llm-7-1");
}

TEST(PendingLlmWait, OnlyLlmResponseTypesAreRouted) {
  PendingLlmRegistry registry;
  auto rx = register_pending_llm_request(registry, "r", "c", 1);
  struct Case {
    Json message;
    // Routed tells that the type was recognised, delivered that a call received the message. A
    // missing or unknown request_id is therefore routed but not delivered. Case matters:
    // "llm.response.DONE" is delivered but does not end the call.
    bool routed;
    bool delivered;
  } cases[] = {
      {Json{{"type", "llm.response"}, {"request_id", "r"}}, false, false},
      {Json{{"type", "LLM.response.delta"}, {"request_id", "r"}}, false, false},
      {Json{{"type", 3}, {"request_id", "r"}}, false, false},
      {Json::array({"llm.response.delta"}), false, false},
      {Json{{"type", "llm.response.delta"}}, true, false},
      {Json{{"type", "llm.response.delta"}, {"request_id", 1}}, true, false},
      {Json{{"type", "llm.response.tool_call"}, {"request_id", "other"}}, true, false},
      {Json{{"type", "llm.response.DONE"}, {"request_id", "r"}}, true, true},
      {Json{{"type", "llm.response.heartbeat"}, {"request_id", "r"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(route_llm_response(registry, c.message), c.routed);
    // Taking the message also empties the queue, so a delivery cannot be mistaken for one of the
    // next case.
    auto got = rx.try_recv();
    EXPECT_EQ(got.has_value(), c.delivered);
    EXPECT_TRUE(registry.contains("r")) << "only done and error end a call";
  }
  EXPECT_TRUE(route_llm_response(registry, Json{{"type", "llm.response.error"}, {"request_id", "r"}}));
  EXPECT_FALSE(registry.contains("r"));
}

TEST(PendingLlmWait, ReleaseAnswersEveryWaitingCall) {
  PendingLlmRegistry registry;
  auto a = register_pending_llm_request(registry, "a", "c1", 1);
  auto b = register_pending_llm_request(registry, "b", "c2", 2);
  EXPECT_EQ(release_all_llm_requests(registry, "connection_closed", "gone"), 2u);
  EXPECT_EQ(registry.size(), 0u);
  for (auto* rx : {&a, &b}) {
    auto m = rx->try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["type"], "llm.response.error");
    EXPECT_EQ((*m)["code"], "connection_closed");
    EXPECT_EQ((*m)["error"], "gone");
    // The entry is gone and its one error message has been read, so nothing more can come.
    EXPECT_TRUE(rx->disconnected());
  }
  EXPECT_EQ(release_all_llm_requests(registry, "x", "y"), 0u);
}

}  // namespace
}  // namespace tc
