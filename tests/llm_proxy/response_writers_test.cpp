#include <gtest/gtest.h>

#include "common/json.h"
#include "llm_proxy/response_writers.h"

namespace tc {
namespace {

struct StringSink : ReplyStream {
  std::string bytes;
  Result<void> write_all(std::string_view more) override {
    bytes += more;
    return {};
  }
};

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

TEST(ResponseWriters, StreamPiecesAreExactEvents) {
  StringSink sink;
  ASSERT_TRUE(write_sse_head(sink));
  EXPECT_EQ(sink.bytes.size(), 111u);
  EXPECT_EQ(sink.bytes,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n");

  struct Case {
    std::function<Result<void>(ReplyStream&)> write;
    std::string expected;
  } cases[] = {
      {[](ReplyStream& s) { return write_sse_ping(s); }, ": ping\n\n"},
      {[](ReplyStream& s) { return write_sse_content_chunk(s, "llm-1-2", "two\nlines \"q\""); },
       "data: {\"id\":\"llm-1-2\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{\"content\":\"two\\nlines \\\"q\\\"\"},\"finish_reason\":null}]}\n\n"},
      {[](ReplyStream& s) { return write_sse_content_chunk(s, "i", ""); },
       "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{\"content\":\"\"},\"finish_reason\":null}]}\n\n"},
      {[](ReplyStream& s) { return write_sse_reasoning_chunk(s, "i", "hm"); },
       "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{\"reasoning_content\":\"hm\"},\"finish_reason\":null}]}\n\n"},
      {[](ReplyStream& s) { return write_sse_finish_chunk(s, "i", "tool_calls"); },
       "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
       "\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"},
      {[](ReplyStream& s) {
         return write_sse_tool_call_chunk(s, "i", Json{{"id", "c1"}, {"name", "read"}, {"arguments", "{\"p\":1}"}});
       },
       "data: {\"id\":\"i\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":"
       "[{\"index\":0,\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":"
       "\"{\\\"p\\\":1}\"}}]},\"finish_reason\":null}]}\n\n"},
  };
  for (auto& c : cases) {
    StringSink one;
    ASSERT_TRUE(c.write(one));
    EXPECT_EQ(one.bytes, c.expected);
  }
}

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
    Json call = tool_call_object(c.value);
    EXPECT_EQ(call, (Json{{"index", 0}, {"id", c.expected_id}, {"type", "function"}, {"function", c.expected_function}}));
  }
}

TEST(ResponseWriters, FailedWriteReturnsTheStreamsErrorUnchanged) {
  BrokenSink sink;
  auto written = write_sse_content_chunk(sink, "i", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(), "Broken pipe (os error 32)");
  EXPECT_EQ(write_json_response(sink, 200, Json::object()).error().full(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace tc
