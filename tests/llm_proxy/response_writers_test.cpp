/*
 * Checks the functions that turn answers into HTTP and event-stream text, byte for byte, by
 * writing into an in-memory sink instead of a connection. The chunks of one stream share an
 * SseAnswer, which remembers whether the role has been sent and how many tool calls have been
 * numbered, so the order of the calls changes the output. A second sink that fails shows how a
 * write error travels back to the caller.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "llm_proxy/response_writers.h"

namespace tc {
using namespace tc::llm_proxy;
namespace {

// Appends whatever it is given and reports success, so the result is the same whether a writer
// sends its text in one piece or in several. Since nothing is cleared, a case that checks exact
// bytes needs a fresh sink.
struct StringSink : ReplyStream {
  std::string bytes;
  Result<void> write_all(std::string_view more) override {
    bytes += more;
    return {};
  }
};

// Refuses the very first write, with a text that the last test expects back word for word.
struct BrokenSink : ReplyStream {
  Result<void> write_all(std::string_view) override { return fail("Broken pipe (os error 32)"); }
};

TEST(ResponseWriters, JsonResponseHeadIsFixedAndCountsBodyBytes) {
  struct Case {
    std::uint16_t status;
    Json body;
    std::string expected;
  } cases[] = {
      {200, Json{{"a", "中"}},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
       "{\"a\":\"中\"}"},
      {401, Json{{"error", {{"message", "x"}}}},
       "HTTP/1.1 401 Error\r\nContent-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n\r\n"
       "{\"error\":{\"message\":\"x\"}}"},
      {404, Json::object(),
       "HTTP/1.1 404 Error\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
      {500, Json("a\"\n\x01\x7f"),
       "HTTP/1.1 500 Error\r\nContent-Type: application/json\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
       "\"a\\\"\\n\\u0001\x7f\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    StringSink sink;
    ASSERT_TRUE(write_json_response(sink, c.status, c.body));
    EXPECT_EQ(sink.bytes, c.expected);
  }
}

TEST(ResponseWriters, StreamHeadAndPingAreFixedBytes) {
  StringSink sink;
  ASSERT_TRUE(write_sse_head(sink));
  // The size is checked apart from the text: 17 + 48 + 25 + 19 bytes for the four lines and 2 for
  // the blank one.
  EXPECT_EQ(sink.bytes.size(), 111u);
  EXPECT_EQ(sink.bytes,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n");

  StringSink ping;
  // A line that starts with a colon is a comment in an event stream, so clients skip it and it
  // adds nothing to the answer.
  ASSERT_TRUE(write_sse_ping(ping));
  EXPECT_EQ(ping.bytes, ": ping\n\n");
}

// One stream's chunks in order: the role only in the first delta, the tool
// calls numbered, text kept on one data line.
TEST(ResponseWriters, ChunksOfOneAnswer) {
  // The cases below capture this one object by reference and change it in turn, so they depend on
  // their order: moving the first one down would move the role to another chunk.
  SseAnswer answer;
  struct Case {
    std::function<Result<void>(ReplyStream&)> write;
    std::string expected;
  } cases[] = {
      {[&](ReplyStream& s) { return write_sse_reasoning_chunk(s, answer, "i", "hm"); },
       "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"hm\"},\"finish_reason\":null}]}\n\n"},
      {[&](ReplyStream& s) { return write_sse_content_chunk(s, answer, "llm-1-2", "two\nlines \"q\""); },
       "data: {\"id\":\"llm-1-2\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{\"content\":\"two\\nlines \\\"q\\\"\"},\"finish_reason\":null}]}\n\n"},
      {[&](ReplyStream& s) { return write_sse_content_chunk(s, answer, "i", ""); },
       "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{\"content\":\"\"},\"finish_reason\":null}]}\n\n"},
      {[&](ReplyStream& s) {
         // The arguments are already JSON text and are sent as a string, so their quotes are
         // escaped once more. This call gets index 0; the next gets 1, and as it has no arguments
         // they become "{}".
         return write_sse_tool_call_chunk(s, answer, "i", Json{{"id", "c1"}, {"name", "read"}, {"arguments", "{\"p\":1}"}});
       },
       "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":"
       "[{\"index\":0,\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":"
       "\"{\\\"p\\\":1}\"}}]},\"finish_reason\":null}]}\n\n"},
      {[&](ReplyStream& s) { return write_sse_tool_call_chunk(s, answer, "i", Json{{"id", "c2"}, {"name", "ls"}}); },
       "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":"
       "[{\"index\":1,\"id\":\"c2\",\"type\":\"function\",\"function\":{\"name\":\"ls\",\"arguments\":"
       "\"{}\"}}]},\"finish_reason\":null}]}\n\n"},
      {[&](ReplyStream& s) { return write_sse_finish_chunk(s, answer, "i", "tool_calls"); },
       "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"},
      {[&](ReplyStream& s) { return write_sse_error_event(s, Json{{"error", {{"message", "quota"}, {"code", "q"}}}}); },
       "data: {\"error\":{\"message\":\"quota\",\"code\":\"q\"}}\n\n"},
  };
  // The loop has to run through the cases from first to last, but the sink is new in each round so
  // that just one chunk is compared.
  for (auto& c : cases) {
    StringSink one;
    ASSERT_TRUE(c.write(one));
    EXPECT_EQ(one.bytes, c.expected);
  }

  // A stream whose first chunk is its finish chunk still names the role.
  SseAnswer empty;
  StringSink finish;
  ASSERT_TRUE(write_sse_finish_chunk(finish, empty, "i", "stop"));
  // Looks for the delta alone. In the cases above the finish chunk has an empty delta, because the
  // role had gone out before.
  EXPECT_NE(finish.bytes.find("\"delta\":{\"role\":\"assistant\"},\"finish_reason\":\"stop\""), std::string::npos)
      << finish.bytes;
}

// A value is taken over if it is a string at the top level. The id 5 becomes empty and arguments
// given as an object become "{}", but an empty arguments string is text and stays empty. A name
// nested under "function" is not looked for, and null or an array gives the defaults throughout.
TEST(ResponseWriters, ToolCallValuesTakeDefaultsForWhatIsNotFlatText) {
  struct Case {
    Json value;
    Json expected_function;
    std::string expected_id;
  } cases[] = {
      {nullptr, {{"name", ""}, {"arguments", "{}"}}, ""},
      {Json::array({1}), {{"name", ""}, {"arguments", "{}"}}, ""},
      {Json{{"id", 5}, {"name", "n"}, {"arguments", ""}}, {{"name", "n"}, {"arguments", ""}}, ""},
      {Json{{"id", "c"}, {"name", "n"}, {"arguments", {{"p", 1}}}}, {{"name", "n"}, {"arguments", "{}"}}, "c"},
      {Json{{"id", "c"}, {"function", {{"name", "n"}, {"arguments", "{}"}}}}, {{"name", ""}, {"arguments", "{}"}}, "c"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // The index is the caller's and passes through unchanged; 3 is used so that it cannot be
    // confused with a count starting at 0.
    Json call = tool_call_object(c.value, 3);
    EXPECT_EQ(call, (Json{{"index", 3}, {"id", c.expected_id}, {"type", "function"}, {"function", c.expected_function}}));
  }
}

// The writers add no context of their own to a failed write, so the caller sees the stream's
// message as it was. This holds for a chunk and for a whole JSON response.
TEST(ResponseWriters, FailedWriteReturnsTheStreamsErrorUnchanged) {
  BrokenSink sink;
  SseAnswer answer;
  auto written = write_sse_content_chunk(sink, answer, "i", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(), "Broken pipe (os error 32)");
  EXPECT_EQ(write_json_response(sink, 200, Json::object()).error().full(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace tc
