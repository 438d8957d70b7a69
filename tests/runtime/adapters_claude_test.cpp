/*
 * Fixes how the Claude Code adapter builds its command line and environment, and how it reads the
 * lines the runtime prints, without starting a process. A line is read in three separate ways:
 * map_claude_event makes a display payload of it, claude_session_candidate looks for a session id
 * and claude_stream_failure for a failure. The three do not share all their rules, so a blank
 * session id is shown in a payload but is no candidate for resuming. Most tests are tables whose
 * rows each hold one rule or edge case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/adapters/claude_code.h"
#include "task/task_event.h"

namespace tc {
namespace {

using Args = std::vector<std::string>;

// Follows the object's own order, so the mapping table checks where each field stands and not just
// that it is there.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---------------------------------------------------------------- command line

TEST(ClaudeArgs, PermissionModes) {
  // Letter case, outer white space and the choice of underscore or hyphen make no difference.
  // Anything else, "read-only" included, gives nullopt, which means that no --permission-mode is
  // passed, as the second command line in RuntimeArguments shows.
  std::pair<const char*, std::optional<std::string>> cases[] = {
      {" Full_Access ", "bypassPermissions"}, {"DANGER-FULL-ACCESS", "bypassPermissions"},
      {"auto_review", "acceptEdits"},         {"Auto-Review\t", "acceptEdits"},
      {"default", std::nullopt},              {"", std::nullopt},
      {"read-only", std::nullopt},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(claude_permission_mode(text), mode) << text;
}

TEST(ClaudeArgs, RuntimeArguments) {
  // The prompt stays one argument, so its line break and the "--now" inside it cannot be taken for
  // an option. The session comes first and the permission mode last, and each is left out entirely
  // when there is none.
  EXPECT_EQ(claude_runtime_args(std::string("S-1"), "do it\n--now", "m", "full-access"),
            (Args{"--resume", "S-1", "-p", "do it\n--now", "--model", "m", "--output-format", "stream-json",
                  "--verbose", "--permission-mode", "bypassPermissions"}));
  EXPECT_EQ(claude_runtime_args(std::nullopt, "p", "m", "default"),
            (Args{"-p", "p", "--model", "m", "--output-format", "stream-json", "--verbose"}));
}

TEST(ClaudeArgs, EnvMapEntriesWin) {
  // ANTHROPIC_MODEL is given twice, as "model-a" by the argument and "model-b" by the map, and the
  // map's value is kept. Names the adapter does not set itself, such as EXTRA, are passed through.
  auto env = claude_child_env("http://gw", "key", "model-a", {{"ANTHROPIC_MODEL", "model-b"}, {"EXTRA", "1"}});
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "key"},
                                                      {"ANTHROPIC_BASE_URL", "http://gw"},
                                                      {"ANTHROPIC_MODEL", "model-b"},
                                                      {"EXTRA", "1"}}));
}

// ---------------------------------------------------------------- mapping

struct MapCase {
  std::string line;
  const char* kind;
  const char* visibility;
  const char* title;
  // Compared exactly, spaces included, since pieces of an answer are joined as they come.
  std::string content;
  // The line's own type with its letter case kept, "text" for a line that is not JSON, or
  // "unknown" for JSON that is not an object.
  const char* raw_type;
};

// For an assistant line the text of its blocks is joined without trimming: " a " and "b\n" give "
// a b\n". Thinking, tool_use and tool_result blocks add nothing, even when they hold text deeper
// down, and for another block only its own "text" counts. With no text left the line becomes a
// hidden event. The type is matched with its case, so "Assistant" is hidden too.
TEST(ClaudeMapping, Table) {
  MapCase cases[] = {
      {"  plain words  ", "assistant_delta", "main", "Claude Code", "  plain words  ", "text"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi"},{"type":"tool_use","input":{"text":"no"}}]}})",
       "assistant_delta", "main", "Claude Code", "Hi", "assistant"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":" a "},{"type":"text","text":"b\n"}]}})",
       "assistant_delta", "main", "Claude Code", " a b\n", "assistant"},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"t"},{"type":"tool_use"}]}})",
       "runtime_event", "hidden", "Claude Code runtime event", "", "assistant"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"deep"}]},{"type":"other","nested":{"text":"no"},"text":"yes"}]}})",
       "assistant_delta", "main", "Claude Code", "yes", "assistant"},
      {R"({"type":"Assistant","message":{"content":"x"}})", "runtime_event", "hidden", "Claude Code runtime event",
       "", "Assistant"},
      {R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10,"error_status":529,"error":"overloaded"})",
       "runtime_event", "collapsed", "Claude Code API retry", "API retry 2/10 status=529 error=overloaded", "system"},
      {R"({"type":"system","subtype":"api_retry"})", "runtime_event", "collapsed", "Claude Code API retry",
       "API retry ?/?", "system"},
      {R"({"type":"system","subtype":"api_retry","attempt":1.5,"max_retries":-1,"error_status":"529","error":""})",
       "runtime_event", "collapsed", "Claude Code API retry", "API retry ?/?", "system"},
      {R"({"type":"system","subtype":"init","session_id":"abc"})", "runtime_event", "hidden",
       "Claude Code runtime event", "session_id=abc", "system"},
      {R"({"type":"system","session_id":" "})", "runtime_event", "hidden", "Claude Code runtime event",
       "session_id= ", "system"},
      {R"({"type":"system","session_id":5})", "runtime_event", "hidden", "Claude Code runtime event", "", "system"},
      {R"({"type":"result","result":"Done.","is_error":false})", "assistant_delta", "main", "Claude Code", "Done.",
       "result"},
      {R"({"type":"result","result":"Broke","is_error":true})", "error", "main", "Claude Code execution failed",
       "Broke", "result"},
      {R"({"type":"result","is_error":true})", "error", "main", "Claude Code execution failed",
       "Claude Code runtime error", "result"},
      {R"({"type":"result","result":"  ","is_error":"true"})", "runtime_event", "hidden", "Claude Code result", "",
       "result"},
      {R"({"type":"Stream_ERROR","error":"bad"})", "error", "main", "Claude Code execution failed", "bad",
       "Stream_ERROR"},
      {R"({"type":"user","message":{"content":"x"}})", "runtime_event", "hidden", "Claude Code runtime event", "",
       "user"},
      {R"("just a string")", "runtime_event", "hidden", "Claude Code runtime event", "", "unknown"},
      {"[1,2]", "runtime_event", "hidden", "Claude Code runtime event", "", "unknown"},
  };
  for (const auto& c : cases) {
    Json p = map_claude_event(c.line);
    // The list is exact, so these rows also show that the extra field for writeback text stays out
    // of ordinary payloads.
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"role", "content", "source", "runtime", "format", "display_kind",
                                                     "visibility", "title", "raw_type"}))
        << c.line;
    EXPECT_EQ(p.value("source", ""), "claude-code");
    EXPECT_EQ(p.value("runtime", ""), "claude-code");
    EXPECT_EQ(p.value("format", ""), "display");
    EXPECT_EQ(p.value("display_kind", ""), c.kind) << c.line;
    EXPECT_EQ(p.value("visibility", ""), c.visibility) << c.line;
    EXPECT_EQ(p.value("title", ""), c.title) << c.line;
    EXPECT_EQ(p.value("content", ""), c.content) << c.line;
    EXPECT_EQ(p.value("raw_type", ""), c.raw_type) << c.line;
  }
}

TEST(ClaudeMapping, LongAnswerKeepsItsWholeTextForTheWritebackSearch) {
  // One character over the limit of 4000, the shortest text that is cut.
  std::string text = std::string(4001, 'z');
  Json plain = map_claude_event(dump_compact(Json{{"type", "result"}, {"result", text}}));
  EXPECT_EQ(plain["content"], std::string(4000, 'z') + "\n...[truncated]");
  EXPECT_FALSE(plain.contains(std::string(kActionSourceContent)));

  // The marker lies past the cut, so a search of the content alone would miss it. The full text is
  // therefore kept in a second field.
  text += " publish_matter_writeback";
  Json marked = map_claude_event(dump_compact(Json{{"type", "result"}, {"result", text}}));
  EXPECT_EQ(marked[std::string(kActionSourceContent)], text);
  // The same text in a failed result gets no second field, so an error cannot lead to a writeback.
  Json error = map_claude_event(dump_compact(Json{{"type", "result"}, {"is_error", true}, {"result", text}}));
  EXPECT_FALSE(error.contains(std::string(kActionSourceContent)));
}

// "result" wins over "error" wherever it stands in the object, and a blank value is passed over
// for the next key. A string in "content" beats a nested message, but a list there loses to it.
// Messages are followed through several levels, whereas an unknown key such as "other" is not
// searched, and the strings of a list are joined, "x" and "y" giving "xy".
TEST(ClaudeMapping, DisplayTextRules) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"error":"e","result":"r"})", "r"},
      {R"({"result":"  ","message":"m"})", "m"},
      {R"({"message":{"content":[{"text":"a"}]},"content":"c"})", "c"},
      {R"({"message":{"content":[{"text":"a"}]},"content":["c"]})", "a"},
      {R"({"message":{"message":{"text":"chain"}}})", "chain"},
      {R"({"content":[{"type":"thinking","text":"t"}],"text":5})", std::nullopt},
      {R"({"text":" ","other":{"text":"inner"}})", std::nullopt},
      {R"(["x","y"])", "xy"},
      {"null", std::nullopt},
  };
  // Rows must be valid JSON, because the parse result is dereferenced directly.
  for (const auto& c : cases) EXPECT_EQ(claude_event_text(*parse_json(c.json)), c.text) << c.json;
}

TEST(ClaudeLines, SessionAndFailure) {
  struct Case {
    const char* line;
    // The id is returned with its spaces, " s1 " and not "s1"; one made of spaces only counts as
    // none.
    std::optional<std::string> session;
    // nullopt means no failure. An empty string is a failure whose error text was empty, so
    // callers have to test for a value and not for text.
    std::optional<std::string> failure;
  } cases[] = {
      {R"({"type":"system","session_id":" s1 "})", " s1 ", std::nullopt},
      {R"({"type":"system","session_id":"  "})", std::nullopt, std::nullopt},
      {R"({"type":"result","is_error":true,"result":"quota","session_id":"s2"})", "s2", "quota"},
      {R"({"type":"result","is_error":true,"error":""})", std::nullopt, ""},
      {R"({"type":"result","is_error":true})", std::nullopt, "Claude Code reported an error"},
      {R"({"type":"result","is_error":1,"result":"fine"})", std::nullopt, std::nullopt},
      {R"({"type":"API_Error","message":"overloaded"})", std::nullopt, "overloaded"},
      {R"({"type":"error"})", std::nullopt, "Claude Code reported an error"},
      {R"({"type":"assistant","message":{"content":"error mentioned"}})", std::nullopt, std::nullopt},
      {"plain error text", std::nullopt, std::nullopt},
  };
  // A failure shows in the type or in a boolean is_error, never in the wording: an answer that
  // mentions an error and a plain text line both pass. The number 1 is not true here. The default
  // text also differs from the one the mapping shows.
  for (const auto& c : cases) {
    EXPECT_EQ(claude_session_candidate(c.line), c.session) << c.line;
    EXPECT_EQ(claude_stream_failure(c.line), c.failure) << c.line;
  }
}

}  // namespace
}  // namespace tc
