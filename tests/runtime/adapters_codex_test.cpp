/*
 * Fixes how the Codex adapter turns a task's settings into arguments and how it reads the CLI's
 * output lines into display payloads, text and session ids. The options depend on what the CLI's
 * help mentions, so the tests hand in help text, through a probe callback where the adapter would
 * ask for it, and no CLI is started. On the reading side, map_codex_event sorts a line into a kind
 * and cuts long text, and the helpers that search for text and judge command output are also
 * tested alone. The search order and the treatment of blank text differ between helpers, so a
 * change to one does not carry over to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/adapters/codex_cli.h"
#include "task/task_event.h"

namespace tc {
namespace {

using Args = std::vector<std::string>;

// Gives the keys in the order the object holds them, so the mapping table fails when a field moves
// as well as when one is missing.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---------------------------------------------------------------- options

TEST(CodexArgs, PermissionClasses) {
  // Names are compared without regard to case, outer white space or underscore against hyphen. A
  // name that is not known, "read-only" among them, falls into the default class.
  std::pair<const char*, const char*> cases[] = {
      {"  FULL_ACCESS ", "full"}, {"danger-full-access", "full"}, {"Danger_Full_Access", "full"},
      {"full-access", "full"},    {"Auto_Review", "auto"},        {"auto-review", "auto"},
      {"read-only", "default"},   {"default", "default"},         {"", "default"},
  };
  for (auto [text, cls] : cases) {
    auto c = codex_permission_class(text);
    // Full access is tested first, because the approval value tells only the other two classes
    // apart.
    std::string got = c.full_access ? "full" : c.approval == "on-request" ? "auto" : "default";
    EXPECT_EQ(got, cls) << text;
    // Both classes below full access get the same sandbox, so the approval value is their only
    // difference.
    EXPECT_EQ(c.sandbox, c.full_access ? "danger-full-access" : "workspace-write") << text;
  }
}

// An option is used only when the help names it, so an empty help gives no options even for full
// access. Full access prefers the single bypass flag and, when the help lacks it, falls back to
// approval "never" with the danger-full-access sandbox. The long approval flag wins over "-a" when
// both appear. "-a" has to stand as a word of its own: "-abc" does not count.
TEST(CodexArgs, OptionsFollowTheHelpText) {
  const std::string all =
      "--json --dangerously-bypass-approvals-and-sandbox --ask-for-approval --sandbox --skip-git-repo-check";
  struct Case {
    std::string help;
    const char* permission;
    Args expected;
  } cases[] = {
      {all, "full-access", {"--json", "--dangerously-bypass-approvals-and-sandbox", "--skip-git-repo-check"}},
      {"--json --dangerously-bypass-approvals-and-sandbox", "full-access",
       {"--json", "--dangerously-bypass-approvals-and-sandbox"}},
      {"--ask-for-approval <P> --sandbox <S>", "full-access",
       {"--ask-for-approval", "never", "--sandbox", "danger-full-access"}},
      {all, "default", {"--json", "--ask-for-approval", "never", "--sandbox", "workspace-write", "--skip-git-repo-check"}},
      {"  -a, --approval <P>", "auto_review", {"-a", "on-request"}},
      {"  -a <P>", "default", {"-a", "never"}},
      {"--ask-for-approval\n  -a, ...", "auto-review", {"--ask-for-approval", "on-request"}},
      {"-abc", "auto-review", {}},
      {"", "full-access", {}},
  };
  for (const auto& c : cases) {
    // Starts with a word already in place, to show that codex_args appends and leaves what is
    // there alone.
    Args args{"exec"};
    codex_args(args, c.help, c.permission);
    Args expected{"exec"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(args, expected) << c.help << " / " << c.permission;
  }
}

// With a session, "exec resume" is used whenever its help gives any text, even an error message,
// and its options then follow that help and not exec's. If that help is empty or could not start,
// the session goes to --resume, or to --session-id when exec's help lacks --resume. When neither
// is named, the session is left out and the run starts without it.
TEST(CodexArgs, RuntimeArgumentsByModeSessionAndAttachments) {
  const std::string exec_help = "--json --sandbox --resume --session-id";
  struct Case {
    const char* name;
    // Trimmed and matched in any case, so " EXEC " is exec mode. Another mode gets neither options
    // nor a session, only the config words, the image and the ending.
    std::string mode;
    std::optional<std::string> session;
    std::optional<std::string> exec_help;    // nullopt: could not start
    std::optional<std::string> resume_help;  // nullopt: could not start
    // By convention "--" ends the options, which leaves the last "-" a plain argument and not a
    // further value for --image.
    Args expected;
    // Counts the help runs: one without a session, two with one, and none outside exec mode. The
    // second run takes place even when the first could not start.
    int probes;
  } cases[] = {
      {"exec without session", " EXEC ", std::nullopt, exec_help, std::nullopt,
       {"exec", "--json", "--sandbox", "workspace-write", "cfg", "--image", "/a.png", "--", "-"}, 1},
      {"resume subcommand", "exec", "S1", exec_help, std::string("Usage: --json --skip-git-repo-check"),
       {"exec", "resume", "--json", "--skip-git-repo-check", "S1", "cfg", "--image", "/a.png", "--", "-"}, 2},
      {"resume error text counts", "exec", "S1", exec_help, std::string("error: unknown command"),
       {"exec", "resume", "S1", "cfg", "--image", "/a.png", "--", "-"}, 2},
      {"empty resume help falls back to --resume", "exec", "S1", exec_help, std::string(""),
       {"exec", "--json", "--sandbox", "workspace-write", "--resume", "S1", "cfg", "--image", "/a.png", "--", "-"}, 2},
      {"--session-id when no --resume", "exec", "S1", std::string("--session-id"), std::nullopt,
       {"exec", "--session-id", "S1", "cfg", "--image", "/a.png", "--", "-"}, 2},
      {"probe failed to start", "exec", "S1", std::nullopt, std::nullopt,
       {"exec", "cfg", "--image", "/a.png", "--", "-"}, 2},
      {"other mode: no probe, no exec, no resume", "interactive", "S1", exec_help, exec_help,
       {"cfg", "--image", "/a.png", "--", "-"}, 0},
  };
  for (const auto& c : cases) {
    int probes = 0;
    // A help command that could not start is a successful result holding nullopt, which lets the
    // arguments go on without it. An error is something else and ends the call, as
    // AFailedProbeFailsTheArguments shows.
    CodexHelpProbe probe = [&](const Args& words) -> Result<std::optional<std::string>> {
      ++probes;
      if (words == Args{"exec", "--help"}) return c.exec_help;
      if (words == Args{"exec", "resume", "--help"}) return c.resume_help;
      // Reached only for words neither row of help covers; it would fail the ASSERT below.
      return fail("unexpected probe");
    };
    // In order: mode, permission, session, config words and image paths. The permission is the
    // default one throughout, so the sandbox in the results is workspace-write wherever the help
    // offers --sandbox.
    CodexArgsInput input{c.mode, "default", c.session, {"cfg"}, {"/a.png"}};
    auto args = codex_runtime_args(input, probe);
    ASSERT_TRUE(args) << c.name;
    EXPECT_EQ(*args, c.expected) << c.name;
    EXPECT_EQ(probes, c.probes) << c.name;
  }
}

TEST(CodexArgs, AFailedProbeFailsTheArguments) {
  // Stands for a probe that started but did not finish properly. Its error reaches the caller
  // unchanged, and no arguments are made from a help text that is not known.
  CodexHelpProbe probe = [](const Args&) -> Result<std::optional<std::string>> { return fail("timed out"); };
  auto args = codex_runtime_args(CodexArgsInput{"exec", "default", std::nullopt, {}, {}}, probe);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().plain(), "timed out");
}

// ---------------------------------------------------------------- mapping

struct MapCase {
  std::string line;
  const char* kind;
  const char* visibility;
  std::string title;
  std::string content;
  // Taken from "type", or from "event" when there is no type, with its letter case kept; "unknown"
  // when the line has neither.
  const char* raw_type;
};

// Reasoning is recognised in any letter case by the line's type, its item's type or a channel, and
// its text is dropped, not just hidden. Status types need their exact lower-case form, so
// "THREAD.STARTED" is an ordinary hidden event, and so is "turn.failed". An error without text
// gets a default one; an empty message is passed over, but the two spaces in "summary" count as
// text.
TEST(CodexMapping, Table) {
  // Over the limit for a command line, so the row that uses it expects 600 characters and the cut
  // mark.
  const std::string long_command(800, 'c');
  // An agent message is shown only from item.completed, and only when its role is absent or the
  // assistant's. A command counts as done well only when exit_code is the integer 0: with 0.0 or
  // none the title says it failed and the exit line is left out. Each line of the report appears
  // only when it has a value. A tool with an empty name keeps the empty text, while one without a
  // name gets a default sentence.
  MapCase cases[] = {
      {R"({"type":"Reasoning","text":"x"})", "reasoning", "hidden", "CodeX CLI reasoning", "", "Reasoning"},
      {R"({"type":"agent_reasoning_delta","delta":"x"})", "reasoning", "hidden", "CodeX CLI reasoning", "",
       "agent_reasoning_delta"},
      {R"({"type":"item.completed","item":{"type":"reasoning","text":"x"}})", "reasoning", "hidden",
       "CodeX CLI reasoning", "", "item.completed"},
      {R"({"type":"x","payload":{"channel":"REASONING"}})", "reasoning", "hidden", "CodeX CLI reasoning", "", "x"},
      {R"({"type":"thread.started","thread_id":"t"})", "status", "hidden", "CodeX CLI status", "", "thread.started"},
      {R"({"type":"turn.complete"})", "status", "hidden", "CodeX CLI status", "", "turn.complete"},
      {R"({"type":"THREAD.STARTED"})", "runtime_event", "hidden", "CodeX CLI runtime event", "", "THREAD.STARTED"},
      {R"({"type":"turn.failed","error":{"message":"m"}})", "runtime_event", "hidden", "CodeX CLI runtime event", "",
       "turn.failed"},
      {R"({"type":"error","message":"boom"})", "error", "main", "CodeX CLI 执行失败", "boom", "error"},
      {R"({"event":"stream_error","payload":{"msg":{"text":"deep"}}})", "error", "main", "CodeX CLI 执行失败", "deep",
       "stream_error"},
      {R"({"type":"error"})", "error", "main", "CodeX CLI 执行失败", "CodeX CLI runtime error", "error"},
      {R"({"type":"error","message":"","data":{"summary":"  "}})", "error", "main", "CodeX CLI 执行失败", "  ",
       "error"},
      {R"({"type":"agent_message_delta","delta":"Hel"})", "assistant_delta", "main", "CodeX CLI", "Hel",
       "agent_message_delta"},
      {R"({"type":"agent_message_delta","delta":""})", "runtime_event", "hidden", "CodeX CLI runtime event", "",
       "agent_message_delta"},
      {R"({"type":"item.completed","item":{"type":"agent_message","content":[{"text":"A"},{"text":"B"}]}})",
       "assistant_delta", "main", "CodeX CLI", "AB", "item.completed"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"hi","role":"assistant"}})",
       "assistant_delta", "main", "CodeX CLI", "hi", "item.completed"},
      {R"({"type":"item.completed","payload":{"item":{"type":"message","message":{"role":"assistant"},"content":"ok"}}})",
       "assistant_delta", "main", "CodeX CLI", "ok", "item.completed"},
      {R"({"type":"item.completed","item":{"type":"agent_message","role":"user","text":"hi"}})", "runtime_event",
       "hidden", "CodeX CLI runtime event", "", "item.completed"},
      {R"({"type":"item.completed","item":{"type":"message","content":[{"type":"reasoning_part","text":"r"}]}})",
       "runtime_event", "hidden", "CodeX CLI runtime event", "", "item.completed"},
      {R"({"type":"item.started","item":{"type":"agent_message","text":"hi"}})", "runtime_event", "hidden",
       "CodeX CLI runtime event", "", "item.started"},
      {R"({"type":"item.started","item":{"type":"command_execution","command":")" + long_command + R"("}})",
       "command_started", "collapsed", "正在运行命令", std::string(600, 'c') + "\n...[truncated]", "item.started"},
      {R"({"type":"item.started","item":{"type":"command_execution","command":5}})", "command_started", "collapsed",
       "正在运行命令", "", "item.started"},
      {R"({"type":"item.completed","item":{"type":"command_execution","command":"dir","exit_code":0,"aggregated_output":"ok\n"}})",
       "command_finished", "collapsed", "命令已完成", "命令：dir\n退出码：0\n输出摘要：ok", "item.completed"},
      {R"({"type":"item.completed","item":{"type":"command_execution","command":"dir","exit_code":2}})",
       "command_finished", "collapsed", "命令执行失败", "命令：dir\n退出码：2", "item.completed"},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":0.0,"output":"x"}})",
       "command_finished", "collapsed", "命令执行失败", "输出摘要：x", "item.completed"},
      {R"({"type":"item.completed","item":{"type":"command_execution"}})", "command_finished", "collapsed",
       "命令执行失败", "", "item.completed"},
      {R"({"type":"item.started","item":{"type":"mcp_tool_call","name":"search"}})", "tool_started", "collapsed",
       "工具调用开始", "search", "item.started"},
      {R"({"type":"item.completed","item":{"type":"Tool_Call","name":""}})", "tool_finished", "collapsed",
       "工具调用完成", "", "item.completed"},
      {R"({"type":"item.completed","item":{"type":"tool_call"}})", "tool_finished", "collapsed", "工具调用完成",
       "工具事件已记录。", "item.completed"},
      {R"({"type":"item.updated","item":{"type":"command_execution","command":"ls"}})", "runtime_event", "hidden",
       "CodeX CLI runtime event", "", "item.updated"},
      {R"({"no_type":1})", "runtime_event", "hidden", "CodeX CLI runtime event", "", "unknown"},
      {"42", "runtime_event", "hidden", "CodeX CLI runtime event", "", "unknown"},
      {R"(["error"])", "runtime_event", "hidden", "CodeX CLI runtime event", "", "unknown"},
  };
  // Numbers, lists and objects without a type also give a complete payload, so no JSON row here is
  // dropped or treated as plain text.
  for (const auto& c : cases) {
    Json p = map_codex_event(c.line);
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"role", "content", "source", "runtime", "format", "display_kind",
                                                     "visibility", "title", "raw_type"}))
        << c.line;
    EXPECT_EQ(p.value("role", ""), "connector");
    EXPECT_EQ(p.value("source", ""), "codex-cli");
    EXPECT_EQ(p.value("runtime", ""), "codex-cli");
    EXPECT_EQ(p.value("format", ""), "display");
    EXPECT_EQ(p.value("display_kind", ""), c.kind) << c.line;
    EXPECT_EQ(p.value("visibility", ""), c.visibility) << c.line;
    EXPECT_EQ(p.value("title", ""), c.title) << c.line;
    EXPECT_EQ(p.value("content", ""), c.content) << c.line;
    EXPECT_EQ(p.value("raw_type", ""), c.raw_type) << c.line;
  }
}

TEST(CodexMapping, PlainTextLines) {
  Json p = map_codex_event("  Working on it...  ");
  // Unlike a JSON line, plain text has the format "text" and no raw_type field. Its outer spaces
  // stay, as pieces of an answer may need them.
  EXPECT_EQ(dump_compact(p),
            R"({"role":"connector","content":"  Working on it...  ","source":"codex-cli","runtime":"codex-cli",)"
            R"("format":"text","display_kind":"assistant_delta","visibility":"main","title":"CodeX CLI"})");
  // One character over the limit of 4000.
  std::string long_line(4001, 'x');
  EXPECT_EQ(map_codex_event(long_line)["content"], std::string(4000, 'x') + "\n...[truncated]");
}

TEST(CodexMapping, WritebackTextSurvivesTheCutOnlyForCompletedMessages) {
  // The marker begins after 4100 characters, well past the cut at 4000, so the shown content
  // cannot contain it.
  std::string text = std::string(4100, 'a') + " publish_matter_writeback";
  Json line{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}};
  Json p = map_codex_event(dump_compact(line));
  EXPECT_EQ(p[std::string(kActionSourceContent)], text);
  // The content is cut as usual: the full text is kept beside it and does not replace it.
  EXPECT_EQ(p["content"].get<std::string>().size(), 4000 + std::string("\n...[truncated]").size());

  // A delta with the same text is cut in the same way but gets no second field, which only the
  // completed message has.
  Json delta{{"type", "agent_message_delta"}, {"delta", text}};
  EXPECT_FALSE(map_codex_event(dump_compact(delta)).contains(std::string(kActionSourceContent)));
}

TEST(CodexMapping, DeeplyNestedLinesDoNotExhaustTheStack) {
  // Lists nested 200000 deep. Code that called itself once per level, whether to parse, search or
  // free the value, could run out of stack. The line has to end as a hidden event, since it holds
  // no text.
  std::string deep = R"({"type":"item.completed","item":{"type":"message","content":)";
  for (int i = 0; i < 200000; ++i) deep += "[";
  for (int i = 0; i < 200000; ++i) deep += "]";
  deep += "}}";
  EXPECT_EQ(map_codex_event(deep)["display_kind"], "runtime_event");
  // Each round opens one more object inside the last: one round gives
  // {"type":"error","msg":{"x":1}}. "msg" is a key the text search follows, so this goes down the
  // full depth, finds no string and falls back to the default error text.
  std::string msg = R"({"type":"error")";
  for (int i = 0; i < 200000; ++i) msg += R"(,"msg":{"x":1)";
  for (int i = 0; i < 200000; ++i) msg += "}";
  msg += "}";
  EXPECT_EQ(map_codex_event(msg)["content"], "CodeX CLI runtime error");
}

// Output is judged by its share of control characters: up to 5% still passes as text, so 5 in 100
// is accepted and 6 is not. Tabs and line breaks are not counted, or the first row, with 3 in 24,
// would fail. A single NUL is enough by itself, even when written out as an escape.
TEST(CodexMapping, CommandOutputThatIsNotText) {
  std::string hundred(100, 'x');
  std::string five = hundred, six = hundred;
  for (int i = 0; i < 5; ++i) five[10 + i] = '\x01';
  for (int i = 0; i < 6; ++i) six[10 + i] = '\x0b';
  struct Case {
    std::string output;
    // In the short rows one odd character among 20 is exactly 5% and passes, and two among 21,
    // about 9.5%, do not. The replacement character U+FFFD counts like a control character.
    bool not_text;
  } cases[] = {
      {"plain\toutput\r\nwith lines", false},
      {std::string("a\0b", 3), true},
      {"escaped \\u0000 nul", true},
      {five, false},
      {six, true},
      {"\xc2\x9f" + std::string(19, 'x'), false},  // C1 controls count too
      {"\xc2\x9f\x7f" + std::string(19, 'x'), true},
      {"\xef\xbf\xbd" + std::string(19, 'x'), false},
      {"\xef\xbf\xbd\xef\xbf\xbd" + std::string(19, 'x'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_output_is_not_text(c.output), c.not_text) << c.output;

  // "aggregated_output" is used whenever it is present, so a blank one gives an empty report and
  // "output" is not looked at. The mapping table shows "output" used when the first is absent.
  Json item{{"type", "command_execution"}, {"aggregated_output", "  \n\t "}, {"output", "ignored"}};
  EXPECT_EQ(codex_command_report(item), "");
  // The length is given because a plain literal would end at the NUL and leave just "bin".
  item["aggregated_output"] = std::string("bin\0ary", 7);
  EXPECT_EQ(codex_command_report(item), "输出较长或包含非文本内容，已记录为调试信息。");
  // 100 characters over the limit for output, which is 1200 here. The label in front is not part
  // of that count.
  item["aggregated_output"] = std::string(1300, 'o');
  EXPECT_EQ(codex_command_report(item), "输出摘要：" + std::string(1200, 'o') + "\n...[truncated]");
}

// Strings in the object itself are tried first, "delta" before "error", and a list is no string,
// so "summary" wins over a "content" list. Then the nested objects are searched, "msg" before
// "item", through as many levels as needed. Empty strings and values of another type are passed
// over, but a single space is an answer.
TEST(CodexMapping, EventTextSearchOrder) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"error":"e","delta":"d"})", "d"},
      {R"({"content":["a"],"summary":"s"})", "s"},
      {R"({"message":"","msg":{"text":"m"},"item":{"text":"i"}})", "m"},
      {R"({"data":{"payload":{"error":"deep"}}})", "deep"},
      {R"({"delta":5,"text":" "})", " "},
      {R"("string")", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_event_text(*parse_json(c.json)), c.text) << c.json;

  std::vector<std::string> parts;
  // Collects every piece in place of stopping at the first: an object gives its text, output_text,
  // content and message in that order. Reasoning objects, numbers, null and empty strings add
  // nothing, and a string standing in the list is taken as it is.
  collect_codex_text(*parse_json(R"([{"text":"a","output_text":"b","content":[{"text":"c"}],"message":"d"},
                                     {"type":"Reasoning","text":"skip"}, 7, null, "", "e"])"),
                     parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Blank content counts as none here, whereas codex_event_text accepts a space. Without a
  // "content" key the object's own text is used.
  EXPECT_EQ(event_content_text(*parse_json(R"({"content":" \n"})")), std::nullopt);
  EXPECT_EQ(event_content_text(*parse_json(R"({"text":"no content key"})")), "no content key");
}

// A thread.started line gives only its thread_id; a session_id alone there is ignored. In other
// lines session_id comes first and thread_id is used when it is missing or not a string.
TEST(CodexSession, Candidates) {
  struct Case {
    const char* line;
    // Returned with its spaces, though an id of spaces only is none. Just the top level of the
    // line is searched, so an id inside "item" is not found.
    std::optional<std::string> id;
  } cases[] = {
      {R"({"type":"thread.started","thread_id":"T1","session_id":"S"})", "T1"},
      {R"({"type":"thread.started","session_id":"S2"})", std::nullopt},
      {R"({"event":"thread.started","thread_id":"T4"})", "T4"},
      {R"({"type":"turn.started","thread_id":"  T3  "})", "  T3  "},
      {R"({"type":"x","session_id":"S5","thread_id":"T5"})", "S5"},
      {R"({"session_id":7,"thread_id":"T6"})", "T6"},
      {R"({"session_id":"  "})", std::nullopt},
      {R"({"item":{"session_id":"nested"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_session_candidate(c.line), c.id) << c.line;
}

}  // namespace
}  // namespace tc
