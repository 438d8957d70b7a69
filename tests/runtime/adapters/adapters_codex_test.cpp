#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "adapters_run_fixture.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/process_tree.h"
#include "runtime/adapters/cmd_batch_args.h"
#include "runtime/adapters/codex_cli.h"
#include "runtime/adapters/payloads.h"
#include "runtime/discovery/version_run.h"
#include "support/capture_stderr.h"
#include "support/scripted_runtime.h"

namespace tc {
using namespace tc::adapters;
namespace {

using Args = std::vector<std::string>;
using test::keys_of;

// ---------------------------------------------------------------- options

TEST(CodexArgs, PermissionClasses) {
  // Case, outer spaces and "-" against "_" make no difference. Text that is not recognised falls
  // into the default class, so "read-only" and "" are treated alike.
  std::pair<const char*, const char*> cases[] = {
      {"  FULL_ACCESS ", "full"}, {"danger-full-access", "full"}, {"Danger_Full_Access", "full"},
      {"full-access", "full"},    {"Auto_Review", "auto"},        {"auto-review", "auto"},
      {"read-only", "default"},   {"default", "default"},         {"", "default"},
  };
  // The result is folded back into one word: full access first, then "auto" if approval is
  // "on-request", else "default". The sandbox follows from full access alone, so "auto" and
  // "default" share "workspace-write" and differ just in the approval.
  for (auto [text, cls] : cases) {
    auto c = codex_permission_class(text);
    std::string got = c.full_access ? "full" : c.approval == "on-request" ? "auto" : "default";
    EXPECT_EQ(got, cls) << text;
    EXPECT_EQ(c.sandbox, c.full_access ? "danger-full-access" : "workspace-write") << text;
  }
}

// An option is passed only if the help lists it, since the CLI would reject one it does not know.
// Full access prefers the single bypass option; where that is missing, it is spelled out as
// approval "never" plus sandbox "danger-full-access". What has no option of its own goes through
// "-c" if the help offers that, and is left out otherwise: an empty help gives no options even for
// full access.
TEST(CodexArgs, OptionsFollowTheHelpText) {
  const std::string all =
      "--json --dangerously-bypass-approvals-and-sandbox --ask-for-approval --sandbox --skip-git-repo-check";
  // `help` is searched for whole option names. That is why "-abc" gives nothing although it begins
  // with "-a", and why the long "--ask-for-approval" is taken before the short form when both are
  // listed.
  struct Case {
    std::string help;
    const char* permission;
    Args expected;
  } cases[] = {
      {all, "full-access", {"--json", "--dangerously-bypass-approvals-and-sandbox", "--skip-git-repo-check"}},
      {"--json --dangerously-bypass-approvals-and-sandbox",
       "full-access",
       {"--json", "--dangerously-bypass-approvals-and-sandbox"}},
      {"--ask-for-approval <P> --sandbox <S>",
       "full-access",
       {"--ask-for-approval", "never", "--sandbox", "danger-full-access"}},
      {all,
       "default",
       {"--json", "--ask-for-approval", "never", "--sandbox", "workspace-write", "--skip-git-repo-check"}},
      {"  -a, --approval <P>", "auto_review", {"-a", "on-request"}},
      {"  -a <P>", "default", {"-a", "never"}},
      {"--ask-for-approval\n  -a, ...", "auto-review", {"--ask-for-approval", "on-request"}},
      {"-abc", "auto-review", {}},
      // Options the help no longer lists travel as configuration overrides.
      {"--json\n  -c, --config <key=value>  Override a configuration value\n  --skip-git-repo-check",
       "default",
       {"--json", "-c", "approval_policy=\"never\"", "-c", "sandbox_mode=\"workspace-write\"",
        "--skip-git-repo-check"}},
      {"--config <key=value> --sandbox <S>",
       "auto-review",
       {"-c", "approval_policy=\"on-request\"", "--sandbox", "workspace-write"}},
      {"-a <P>  -c, --config", "full-access", {"-a", "never", "-c", "sandbox_mode=\"danger-full-access\""}},
      {"", "full-access", {}},
  };
  for (const auto& c : cases) {
    // The list already holds "exec" before the call, which shows that the function appends and
    // leaves earlier words alone.
    Args args{"exec"};
    codex_args(args, c.help, c.permission);
    Args expected{"exec"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(args, expected) << c.help << " / " << c.permission;
  }
}

// The order is fixed: subcommand, options from the help, session, configured arguments, images,
// then "--" and "-", which makes the CLI read the prompt from standard input. With a session, the
// "resume" subcommand is tried first. If its help is empty or could not be had, the "exec" help
// decides between "--resume" and "--session-id", and if it lists neither, the session is dropped.
TEST(CodexArgs, RuntimeArgumentsByModeSessionAndAttachments) {
  const std::string exec_help = "--json --sandbox --resume --session-id";
  // `probes` is the number of help calls expected. Each is a start of the real program, so one too
  // many costs time in a task, and a mode other than "exec" must make none.
  struct Case {
    const char* name;
    std::string mode;
    std::optional<std::string> session;
    std::optional<std::string> exec_help;    // nullopt: could not start
    std::optional<std::string> resume_help;  // nullopt: could not start
    Args expected;
    int probes;
  } cases[] = {
      {"exec without session",
       " EXEC ",
       std::nullopt,
       exec_help,
       std::nullopt,
       {"exec", "--json", "--sandbox", "workspace-write", "cfg", "--image", "/a.png", "--", "-"},
       1},
      {"resume subcommand",
       "exec",
       "S1",
       exec_help,
       std::string("Usage: --json --skip-git-repo-check"),
       {"exec", "resume", "--json", "--skip-git-repo-check", "S1", "cfg", "--image", "/a.png", "--", "-"},
       2},
      {"resume keeps the permission through overrides",
       "exec",
       "S1",
       exec_help,
       std::string("Usage: codex exec resume [OPTIONS] [SESSION_ID]\n  -c, --config <key=value>\n  --json"),
       {"exec", "resume", "--json", "-c", "approval_policy=\"never\"", "-c", "sandbox_mode=\"workspace-write\"", "S1",
        "cfg", "--image", "/a.png", "--", "-"},
       2},
      {"resume error text counts",
       "exec",
       "S1",
       exec_help,
       std::string("error: unknown command"),
       {"exec", "resume", "S1", "cfg", "--image", "/a.png", "--", "-"},
       2},
      {"empty resume help falls back to --resume",
       "exec",
       "S1",
       exec_help,
       std::string(""),
       {"exec", "--json", "--sandbox", "workspace-write", "--resume", "S1", "cfg", "--image", "/a.png", "--", "-"},
       2},
      {"--session-id when no --resume",
       "exec",
       "S1",
       std::string("--session-id"),
       std::nullopt,
       {"exec", "--session-id", "S1", "cfg", "--image", "/a.png", "--", "-"},
       2},
      {"probe failed to start",
       "exec",
       "S1",
       std::nullopt,
       std::nullopt,
       {"exec", "cfg", "--image", "/a.png", "--", "-"},
       2},
      {"other mode: no probe, no exec, no resume",
       "interactive",
       "S1",
       exec_help,
       exec_help,
       {"cfg", "--image", "/a.png", "--", "-"},
       0},
  };
  for (const auto& c : cases) {
    int probes = 0;
    // This stands in for running the program. A help text of nullopt means that it could not be
    // started, which is tolerated; `fail` means that the probe went wrong, and an unexpected
    // question would thereby fail the whole argument list.
    CodexHelpProbe probe = [&](const Args& words) -> Result<std::optional<std::string>> {
      ++probes;
      if (words == Args{"exec", "--help"}) return c.exec_help;
      if (words == Args{"exec", "resume", "--help"}) return c.resume_help;
      return fail("unexpected probe");
    };
    // The fields are positional: mode, permission, session, configured arguments, image paths.
    // "cfg" and "/a.png" are there to show where the last two end up.
    CodexArgsInput input{c.mode, "default", c.session, {"cfg"}, {"/a.png"}};
    auto args = codex_runtime_args(input, probe);
    ASSERT_TRUE(args) << c.name;
    EXPECT_EQ(*args, c.expected) << c.name;
    EXPECT_EQ(probes, c.probes) << c.name;
  }
}

// A probe that fails differs from one that finds no program: the error is passed on and no
// arguments are guessed. Going on without the help could drop the permission options unnoticed.
TEST(CodexArgs, AFailedProbeFailsTheArguments) {
  CodexHelpProbe probe = [](const Args&) -> Result<std::optional<std::string>> { return fail("timed out"); };
  auto args = codex_runtime_args(CodexArgsInput{"exec", "default", std::nullopt, {}, {}}, probe);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().plain(), "timed out");
}

// The program prints "partial" and then hangs, so what was read before the timeout must not be
// taken for the help text.
TEST(CodexArgs, HelpProbeOfAHangingProgramIsBounded) {
  test::AdapterRun run;
  auto codex = test::write_runtime(run.sandbox.bin / "codex", test::RuntimeScript().out("partial").hang());
  // The timeout is shared by the whole process. It is put back before the first assertion, because
  // a failing ASSERT leaves the test at once and later tests would keep the 300 ms.
  auto saved = discovery::version_run_timeout();
  discovery::set_version_run_timeout(std::chrono::milliseconds(300));
  auto help = probe_codex_help(codex.string(), {"exec", "--help"});
  discovery::set_version_run_timeout(saved);
  ASSERT_FALSE(help);
  EXPECT_NE(help.error().plain().find("timed out"), std::string::npos) << help.error().plain();
  // A missing program is not an error here: the call succeeds with an empty optional, the case the
  // argument builder tolerates.
  EXPECT_EQ(probe_codex_help((run.sandbox.dir / "missing").string(), {"exec", "--help"}).value(), std::nullopt);
}

// A batch file is run by cmd.exe, which reads the line again and gives quotes, percent signs and
// "&" a meaning. Plain words stay bare; the rest is quoted, with inner quotes doubled. Backslashes
// are doubled where a quote follows, so "C:\dir\" does not swallow its closing quote. After each
// "%" comes "%cd:~,%", which expands to nothing, so "%PATH%" is not read as a variable.
TEST(CmdBatchArgs, EachArgumentStaysLiteral) {
  std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"-p", "-p"},
      {"C:/x.png", "C:/x.png"},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\\\"b", "\"a\\\\\"\"b\""},
      {"100%PATH%", "\"100%%cd:~,%PATH%%cd:~,%\""},
      {"&calc|x^", "\"&calc|x^\""},
  };
  for (const auto& [arg, escaped] : cases) EXPECT_EQ(cmd_batch_argument(arg).value(), escaped) << arg;
  // A line break or a NUL would end the command line early and no quoting can prevent it, so such
  // arguments are refused. The explicit length 4 keeps the NUL in the string; without it the text
  // would stop at "nul".
  for (const std::string& bad : {std::string("two\nlines"), std::string("cr\r"), std::string("nul\0", 4)})
    EXPECT_FALSE(cmd_batch_argument(bad)) << bad;

  // A program started directly gets its arguments as they are, so "%x%" needs no treatment.
  // Escaping here would hand it altered text.
  discovery::LaunchPlan direct{"/bin/codex", {}, "batch_shim=false", "direct"};
  EXPECT_EQ(launch_argv(direct, {"a b", "%x%"}).value(), (Args{"/bin/codex", "a b", "%x%"}));
  // The words of the plan itself are copied unchanged and just the added arguments are escaped;
  // quoting "/c" or the path a second time would change the command. An argument that cannot be
  // escaped fails the whole launch.
  discovery::LaunchPlan batch{"cmd.exe", {"/d", "/s", "/c", "C:\\npm\\codex.cmd"}, "", "cmd-batch"};
  EXPECT_EQ(launch_argv(batch, {"a b"}).value(), (Args{"cmd.exe", "/d", "/s", "/c", "C:\\npm\\codex.cmd", "\"a b\""}));
  EXPECT_FALSE(launch_argv(batch, {"x\ny"}));
}

// ---------------------------------------------------------------- mapping

struct MapCase {
  // One output line with the payload fields expected from it. `title` and `content` are built
  // strings, because some rows join them from parts, such as the cut command.
  std::string line;
  const char* kind;
  const char* visibility;
  std::string title;
  std::string content;
  const char* raw_type;
};

// The order of the tests matters. Reasoning is recognised first, wherever the word stands, and its
// text is withheld. Then come status lines, errors, messages, commands and tools; what is left is
// a hidden event without content. Status types are matched with their case, so "THREAD.STARTED" is
// an ordinary event. A message counts once completed and not from a user; its started form is
// hidden.
TEST(CodexMapping, Table) {
  // A command is cut at 600 characters, sooner than an answer, so 800 are enough to show the
  // shorter limit.
  const std::string long_command(800, 'c');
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
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"hi","role":"assistant"}})", "assistant_delta",
       "main", "CodeX CLI", "hi", "item.completed"},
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
  // Finished commands follow their own rules. Success needs the integer 0: an exit code of 2, of
  // 0.0 or none at all gives the failed title. The report lists just the parts that exist, so the
  // row with "output":"x" and no command has the output line alone.
  for (const auto& c : cases) {
    Json p = map_codex_event(c.line);
    // JSON values that are not objects, such as 42 or ["error"], pass through the same path and
    // must have the same nine keys in the same order.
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

// A line that is not JSON is shown as the assistant's words with its spaces kept. Its payload
// differs from a mapped one: "format" is "text" and there is no "raw_type", which the comparison
// of the whole serialised object makes sure of.
TEST(CodexMapping, PlainTextLines) {
  Json p = map_codex_event("  Working on it...  ");
  EXPECT_EQ(dump_compact(p),
            R"({"role":"connector","content":"  Working on it...  ","source":"codex-cli","runtime":"codex-cli",)"
            R"("format":"text","display_kind":"assistant_delta","visibility":"main","title":"CodeX CLI"})");
  // One character more than the limit is the smallest input that shows the cut.
  std::string long_line(4001, 'x');
  EXPECT_EQ(map_codex_event(long_line)["content"], std::string(4000, 'x') + "\n...[truncated]");
}

// The name of the writeback call stands behind 4100 characters and is lost from "content", so a
// completed message keeps its full text under a second key.
TEST(CodexMapping, WritebackTextSurvivesTheCutOnlyForCompletedMessages) {
  std::string text = std::string(4100, 'a') + " publish_matter_writeback";
  Json line{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}};
  Json p = map_codex_event(dump_compact(line));
  EXPECT_EQ(p[std::string(kActionSourceContent)], text);
  // The visible text is the 4000 kept characters plus the marker, and nothing of the tail.
  EXPECT_EQ(p["content"].get<std::string>().size(), 4000 + std::string("\n...[truncated]").size());

  // A delta is a fragment of an answer. The completed message brings the whole text later, so the
  // fragment gets no second key, or the same call could be found twice.
  Json delta{{"type", "agent_message_delta"}, {"delta", text}};
  EXPECT_FALSE(map_codex_event(dump_compact(delta)).contains(std::string(kActionSourceContent)));
}

// Reading nested JSON by recursion takes stack space per level, and 200000 levels would end the
// process, not just the test. Two shapes are tried: arrays inside a message's content, and "msg"
// objects inside an error.
TEST(CodexMapping, DeeplyNestedLinesDoNotExhaustTheStack) {
  std::string deep = R"({"type":"item.completed","item":{"type":"message","content":)";
  for (int i = 0; i < 200000; ++i) deep += "[";
  for (int i = 0; i < 200000; ++i) deep += "]";
  deep += "}}";
  std::string msg = R"({"type":"error")";
  // Each round opens another object under the key "msg", one of those the error text is searched
  // through, so a search without a limit would go just as deep as the parser.
  for (int i = 0; i < 200000; ++i) msg += R"(,"msg":{"x":1)";
  for (int i = 0; i < 200000; ++i) msg += "}";
  msg += "}";
  // Nested beyond the limit of every JSON reading, such a line is text.
  for (const std::string& line : {deep, msg}) {
    Json mapped = map_codex_event(line);
    EXPECT_EQ(mapped["format"], "text");
    EXPECT_EQ(mapped["display_kind"], "assistant_delta");
    // The content is cut for display, so it is compared by its first 40 characters.
    EXPECT_TRUE(mapped["content"].get<std::string>().starts_with(line.substr(0, 40)));
  }
}

TEST(CodexMapping, CommandOutputThatIsNotText) {
  std::string hundred(100, 'x');
  std::string five = hundred, six = hundred;
  // Both strings stay 100 characters long because characters are replaced, not added: 5 in 100 is
  // exactly the limit and still text, 6 in 100 is over it.
  for (int i = 0; i < 5; ++i) five[10 + i] = '\x01';
  for (int i = 0; i < 6; ++i) six[10 + i] = '\x0b';
  // The last rows count characters, not bytes. U+009F takes two bytes but is one of 20 characters,
  // which is 5 percent and still text; with DEL added it is 2 of 21, about 9.5 percent, and is
  // not. The replacement character gives the same two ratios.
  struct Case {
    std::string output;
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

  // "aggregated_output" is taken when it is there, even if it is blank. The report is then empty
  // and does not fall back to "output".
  Json item{{"type", "command_execution"}, {"aggregated_output", "  \n\t "}, {"output", "ignored"}};
  EXPECT_EQ(codex_command_report(item), "");
  // The length 7 carries the NUL into the string. Binary output is replaced by a fixed sentence,
  // so none of its bytes reach the display.
  item["aggregated_output"] = std::string("bin\0ary", 7);
  EXPECT_EQ(codex_command_report(item), "输出较长或包含非文本内容，已记录为调试信息。");
  // Command output has a limit of its own: 1200 characters are kept of the 1300, then the marker
  // follows.
  item["aggregated_output"] = std::string(1300, 'o');
  EXPECT_EQ(codex_command_report(item), "输出摘要：" + std::string(1200, 'o') + "\n...[truncated]");
}

// The text is the first usable string in a fixed order of keys, not in the order of the line: "d"
// is taken from "delta" although "error" comes first. An empty string is passed over, so "msg" is
// reached before "item", but " " is accepted. An array in "content" does not count here, and a
// bare JSON string has no keys to search.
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

  // Collecting differs from the search above: it gathers every text and does not stop at the
  // first. Within one object the order is "text", "output_text", "content", "message". Reasoning
  // objects, numbers, null and empty strings add nothing, which leaves a, b, c, d and e.
  std::vector<std::string> parts;
  collect_codex_text(*parse_json(R"([{"text":"a","output_text":"b","content":[{"text":"c"}],"message":"d"},
                                     {"type":"Reasoning","text":"skip"}, 7, null, "", "e"])"),
                     parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // A "content" that is present but blank ends the search without a result, whereas an event that
  // lacks the key is searched as a whole.
  EXPECT_EQ(event_content_text(*parse_json(R"({"content":" \n"})")), std::nullopt);
  EXPECT_EQ(event_content_text(*parse_json(R"({"text":"no content key"})")), "no content key");
}

// On "thread.started" just the thread id is accepted, so a line with nothing but "S2" gives no id.
// Elsewhere "session_id" comes first and "thread_id" is the fallback, also when the first is not a
// string. Ids keep their spaces, blank ones are refused, and one nested inside "item" is not
// looked at.
TEST(CodexSession, Candidates) {
  struct Case {
    const char* line;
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

// ---------------------------------------------------------------- runs

const std::string kFullHelp =
    "Usage: codex exec [OPTIONS] [PROMPT]\n  --json\n  --dangerously-bypass-approvals-and-sandbox\n"
    "  --skip-git-repo-check\n";

// The permission is left as the fixture sets it. Tests that need the default class change it
// themselves.
void use_codex(test::AdapterRun& run, const std::filesystem::path& command) {
  run.request.config.runtime.provider = "codex-cli";
  run.request.config.runtime.command = path_text(command);
}

// A progress payload has no "display_kind", so its "state" is taken instead; that is where the
// "done" in the expected lists comes from.
std::vector<std::string> kinds(const std::vector<Json>& payloads) {
  std::vector<std::string> out;
  for (const auto& p : payloads) out.push_back(p.value("display_kind", p.value("state", "?")));
  return out;
}

// Returns whole lines, so a caller can count the hits and then look at other parts of the same
// line.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& word) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(word) != std::string::npos) out.push_back(l);
  return out;
}

// Runs of the scripted stand-in on both systems; those of a Python stand-in
// (a signal, an orphan, a batch shim without cmd.exe) on Linux only.
class CodexPosixRun : public test::PythonStandInTest {};

// The amounts are chosen to exceed a pipe's buffer, commonly 64 KiB on Linux: about 200000 bytes
// on standard error, 100000 on standard output and a prompt of 300004 bytes. An adapter that wrote
// the whole prompt before reading, or read one output to its end before the other, would wait for
// the program while the program waits for it.
TEST(CodexRun, EndToEndWithPromptOnStdinAndEventsInOrder) {
  test::AdapterRun run;
  // Writes much to both outputs before it reads its input: neither side may stall.
  auto codex = run.scripted(
      "codex",
      test::RuntimeScript()
          .err(std::string(200000, 'x') + "\nwarning: slow disk")
          .out(R"({"type": "thread.started", "thread_id": "T1"})")
          .out(std::string(100000, 'p'))
          .stdin_to(run.rec / "stdin")
          .out("   ")
          .out(R"({"type": "item.completed", "item": {"type": "agent_message", "text": "## Plan\nDo it"}})")
          .write("{\"type\": \"turn.completed\", \"session_id\": \"S-later\"}\r\n")
          .write(R"({"type": "item.started", "item": {"type": "command_execution", "command": "ls"}})"),
      kFullHelp);
  use_codex(run, codex);
  // The configured argument has to land behind the options taken from the help and before the
  // images.
  run.request.config.runtime.args = {"--cfg"};
  run.request.config.runtime.env = {{"STAND_IN_FLAG", "on"}};
  run.request.prompt = std::string(300000, 'q') + "\nend";
  // Just the path is set and no file is written, so the arguments must be decided from the
  // attachment's fields and not from its contents.
  auto attachment = [&](const char* name, const char* type) {
    TaskAttachment a;
    a.filename = name;
    a.content_type = type;
    a.local_path = run.sandbox.dir / name;
    return a;
  };
  // Of the three, "image/png" alone becomes an "--image" argument. The type is compared with its
  // case, so "Image/PNG" is left out like the PDF.
  run.request.attachments = {attachment("a.png", "image/png"), attachment("b.png", "Image/PNG"),
                             attachment("c.pdf", "application/pdf")};

  // Capturing starts before the provider is resolved and ends up holding the traces of the whole
  // run; they are copied out before the first assertion.
  test::StderrCapture err;
  run.request.provider = runtime_provider_in_force(run.request.config.runtime.provider);
  auto result = run_task_runtime(run.request);
  auto traces = err.lines();
  ASSERT_TRUE(result) << result.error().full();
  // The id from "thread.started" stays in force. The "S-later" on the line for the completed turn
  // does not replace it.
  EXPECT_EQ(*result, std::optional<std::string>("T1"));

  // The help lists the bypass option, so full access takes that one and no sandbox option appears.
  // The list has 9 entries, the number the traces below repeat.
  EXPECT_EQ(run.recorded("args"),
            Json({"exec", "--json", "--dangerously-bypass-approvals-and-sandbox", "--skip-git-repo-check", "--cfg",
                  "--image", path_text(run.sandbox.dir / "a.png"), "--", "-"}));
  EXPECT_EQ(run.recorded_text("cwd"), path_text(run.workspace));
  EXPECT_EQ(run.recorded("env"), Json({{"STAND_IN_FLAG", "on"}}));
  // Comparing the full 300004 bytes shows that nothing was lost while the program was still busy
  // writing.
  EXPECT_EQ(run.recorded_text("stdin"), run.request.prompt);

  auto events = run.events();
  auto payloads = run.payloads();
  // Five output lines give six events, because the completed message makes two: the answer and a
  // progress note with the state "done". The blank line gives none. Standard error and the closing
  // event are added after the exit, whatever the moment the program wrote its warnings.
  EXPECT_EQ(kinds(payloads), (std::vector<std::string>{"status", "assistant_delta", "assistant_delta", "done", "status",
                                                       "command_started", "runtime_diagnostic", "task_finished"}));
  // The progress note at index 3 is the exception: it has its own event type and a null status,
  // since it says nothing about the state of the run. The last event is "active", the others
  // "running".
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(keys_of(payloads[i]).back(), "connector_command_id") << i;
    EXPECT_EQ(payloads[i]["connector_command_id"], "cmd-1");
    EXPECT_EQ(events[i]["task_id"], 41);
    const bool progress = i == 3, last = i + 1 == events.size();
    EXPECT_EQ(events[i]["event_type"], progress ? "progress" : "run") << i;
    EXPECT_EQ(events[i]["status"], progress ? Json(nullptr) : Json(last ? "active" : "running")) << i;
  }
  EXPECT_EQ(payloads[1]["content"], std::string(4000, 'p') + "\n...[truncated]");
  EXPECT_EQ(payloads[1]["format"], "text");
  // The title is the heading of the answer without its "##"; the summary keeps the marks but turns
  // the line break into a space.
  EXPECT_EQ(dump_compact(payloads[3]),
            R"({"role":"connector","source":"codex-cli","runtime":"codex-cli","state":"done","title":"Plan",)"
            R"("summary":"## Plan Do it","evidence":{"kind":"assistant_message","raw_type":"item.completed"},)"
            R"("connector_command_id":"cmd-1"})");
  // Standard error held 200000 characters and then a warning. The payload keeps the first 4000, so
  // the warning at the end is not in it, and after a successful run it stays hidden.
  const Json& diag = payloads[6];
  EXPECT_EQ(keys_of(diag), (std::vector<std::string>{"role", "content", "source", "runtime", "diagnostic_status",
                                                     "display_kind", "visibility", "title", "connector_command_id"}));
  EXPECT_EQ(diag["content"], std::string(4000, 'x') + "\n...[truncated]");
  EXPECT_EQ(diag["source"], "codex-cli-stderr");
  EXPECT_EQ(diag["visibility"], "hidden");
  EXPECT_EQ(diag["title"], "CodeX CLI diagnostic output");
  EXPECT_EQ(dump_compact(payloads[7]),
            R"({"role":"connector","source":"codex-cli","runtime":"codex-cli","content":"","status":"completed",)"
            R"("diagnostic_status":"ready","message":null,"display_kind":"task_finished","visibility":"hidden",)"
            R"("title":"CodeX CLI 已完成","connector_command_id":"cmd-1"})");

  auto line_traces = lines_with(traces, "phase=codex_stdout_line");
  ASSERT_EQ(line_traces.size(), 5u);
  EXPECT_NE(line_traces[1].find(" line=2 chars=100000 "), std::string::npos) << line_traces[1];
  EXPECT_NE(line_traces[4].find(" line=5 "), std::string::npos);
  // One trace for the whole run: the second id on the later line is not captured again.
  auto captured = lines_with(traces, "phase=codex_session_captured");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_NE(captured[0].find("command_id=cmd-1 phase=codex_session_captured task_id=41 session_id=T1 elapsed_ms="),
            std::string::npos);
  // No launcher stands in front of the program, so the resolved path equals the configured one and
  // there are no prefix arguments. "arg_count" is thus the length of the recorded list.
  EXPECT_EQ(lines_with(traces, "codex command resolved: original=" + path_text(codex) + " strategy=direct executable=" +
                                   path_text(codex) + " prefix_args=0 cwd=" + path_text(run.workspace) + " arg_count=9 ")
                .size(),
            1u);
  EXPECT_EQ(lines_with(traces, "spawning codex runtime: " + path_text(codex) + " cwd=" + path_text(run.workspace) +
                                   " prompt_chars=300004 arg_count=9 resume=false")
                .size(),
            1u);
  EXPECT_EQ(lines_with(traces, "phase=codex_exited task_id=41 status=exit code: 0 stdout_lines=5 ").size(), 1u);
  EXPECT_FALSE(run.sink->tracked());
}

// A session id becomes a bare word on the command line. "-rf" would be read as options there, and
// "two words" is not a usable id, so both are dropped and the task starts afresh instead of
// failing.
TEST(CodexRun, ResumeArgumentsAndUnusableSessionIds) {
  struct Case {
    std::string session;
    std::vector<std::string> args;
    const char* resume;
  } cases[] = {
      {"S-9", {"exec", "resume", "--json", "S-9", "--", "-"}, "resume=true"},
      {"-rf", {"exec", "--json", "--", "-"}, "resume=false"},
      {"two words", {"exec", "--json", "--", "-"}, "resume=false"},
  };
  for (const auto& c : cases) {
    test::AdapterRun run;
    // The two texts after the script are the help for "exec" and for "exec resume". Neither offers
    // an approval, sandbox or configuration option, so no permission appears in the arguments.
    use_codex(run, run.scripted("codex", test::RuntimeScript().stdin_to(run.rec / "stdin"), "--json --resume",
                                "Usage: resume <ID>\n  --json\n"));
    run.request.resume_session = RuntimeSession{"codex-cli", c.session};
    test::StderrCapture err;
    ASSERT_TRUE(run_codex_cli(run.request)) << c.session;
    EXPECT_EQ(run.recorded("args"), Json(c.args)) << c.session;
    // `at(0)` throws if the trace is missing, which fails the test with a plain message instead of
    // reading past the end of an empty list.
    EXPECT_EQ(lines_with(err.lines(), std::string("spawning codex runtime: ")).at(0).ends_with(c.resume), true);
  }
}

TEST(CodexRun, ASecondTaskOnAnUnchangedRuntimeRunsNoProbes) {
  test::AdapterRun run;
  const std::string help = "--json\n  -c, --config <key=value>";
  const auto reads_its_input = test::RuntimeScript().stdin_to(run.rec / "stdin");
  auto codex = run.scripted("codex", reads_its_input, help, help);
  use_codex(run, codex);
  run.request.config.runtime.permission = "default";
  test::StderrCapture err;
  ASSERT_TRUE(run_codex_cli(run.request));
  // From here on the tasks resume, which needs a help text not asked for so far.
  run.request.resume_session = RuntimeSession{"codex-cli", "S-1"};
  ASSERT_TRUE(run_codex_cli(run.request));
  ASSERT_TRUE(run_codex_cli(run.request));
  const Json task = Json({"exec", "--json", "-c", "approval_policy=\"never\"", "-c",
                          "sandbox_mode=\"workspace-write\"", "--", "-"});
  const Json resumed = Json({"exec", "resume", "--json", "-c", "approval_policy=\"never\"", "-c",
                             "sandbox_mode=\"workspace-write\"", "S-1", "--", "-"});
  // Three tasks make six starts. "--version" and the "exec" help come before the first, the
  // "resume" help before the second, and the third starts straight away.
  EXPECT_EQ(run.calls(), (std::vector<Json>{Json({"--version"}), Json({"exec", "--help"}), task,
                                            Json({"exec", "resume", "--help"}), resumed, resumed}));

  // An updated CLI (a new file in its place) is asked again.
  std::filesystem::remove(codex);
  // The new program has another "exec" help but the same "resume" help. A resumed task takes its
  // options from the second, so its arguments stay as they were and just the probes tell the
  // difference.
  run.scripted("codex", reads_its_input, help + "\n  --sandbox <MODE>", help);
  // The recording is removed so that the next comparison sees the calls of the updated program
  // alone.
  std::filesystem::remove(run.rec / "calls");
  ASSERT_TRUE(run_codex_cli(run.request));
  // All three questions are asked again in front of a single task, so nothing remembered for the
  // old file was used for the new one.
  EXPECT_EQ(run.calls(), (std::vector<Json>{Json({"--version"}), Json({"exec", "--help"}),
                                            Json({"exec", "resume", "--help"}), resumed}));
}

// The caller's error and the closing event carry different texts. The error has the exit status
// plus what came on standard error, so it ends in ": " when there was nothing; the event's
// "content" has the status alone. The kind is picked from the words on standard error, and it
// decides which hint the user gets.
TEST(CodexRun, FailedExitsReportStderrKindAndHint) {
  using test::RuntimeScript;
  const std::string generic =
      "Local AI coding runtime failed. Check the connector terminal output and runtime configuration. Detail: ";
  // Linux names the signal; Windows ends a process with an exit code.
  const std::string killed = platform::platform_name() == "windows" ? "exit code: 9" : "signal: 9 (SIGKILL)";
  // `events` counts one per output line, one for standard error if it held text, and the closing
  // one: 1 for "silent", and 2 for both "login" and "killed", though for different reasons. The
  // login row also shows that the text is trimmed and its case ignored when it is classified.
  struct Case {
    std::string name;
    RuntimeScript body;
    std::string status;
    std::string stderr_text;  // trimmed; empty: no standard-error event
    std::string kind;
    std::string hint;
    std::size_t events;
  } cases[] = {
      {"silent", RuntimeScript().exit(1), "exit code: 1", "", "exec_failed", generic, 1},
      {"login", RuntimeScript().err("  Please LOGIN first ").exit(3), "exit code: 3", "Please LOGIN first",
       "login_required",
       "CodeX CLI needs local login. Run `codex login` in a local terminal, then restart `tessaryn-connector run`.", 2},
      {"killed", RuntimeScript().out(R"({"type": "turn.started"})").killed(), killed, "", "exec_failed", generic, 2},
  };
  for (const auto& c : cases) {
    test::AdapterRun run;
    use_codex(run, run.scripted("codex", c.body));
    test::StderrCapture err;
    auto result = run_codex_cli(run.request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().full(), "codex-cli exited with " + c.status + ": " + c.stderr_text);
    auto payloads = run.payloads();
    ASSERT_EQ(payloads.size(), c.events) << c.name;
    const Json& last = payloads.back();
    EXPECT_EQ(last["content"], "codex-cli exited with " + c.status);
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["diagnostic_status"], c.kind);
    EXPECT_EQ(last["message"], c.hint);
    EXPECT_EQ(last["display_kind"], "error");
    EXPECT_EQ(last["title"], "CodeX CLI 执行失败");
    EXPECT_EQ(run.events().back()["status"], "failed");
    // The event for standard error comes right before the closing one. Since the run failed it is
    // shown in the main view, and it carries the same kind, so both point to one cause.
    if (!c.stderr_text.empty()) {
      const Json& diag = payloads[payloads.size() - 2];
      EXPECT_EQ(diag["content"], c.stderr_text);
      EXPECT_EQ(diag["display_kind"], "error");
      EXPECT_EQ(diag["visibility"], "main");
      EXPECT_EQ(diag["title"], "CodeX CLI execution output");
      EXPECT_EQ(diag["diagnostic_status"], c.kind);
    }
  }
}

// 0xFF cannot occur in UTF-8. The good line before it has already been sent, so one "status" event
// remains, and no closing event follows it. The program hangs afterwards, so the adapter must end
// it itself before it reports the error.
TEST(CodexRun, InvalidUtf8OnStdoutFailsTheReadAndReapsTheChild) {
  test::AdapterRun run;
  use_codex(run, run.scripted("codex", test::RuntimeScript()
                                           .out(R"({"type": "turn.started"})")
                                           .write("bad \xff\xfe line\n")
                                           .hang()));
  test::StderrCapture err;
  auto result = run_codex_cli(run.request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "failed to read codex stdout: stream did not contain valid UTF-8");
  EXPECT_EQ(kinds(run.payloads()), (std::vector<std::string>{"status"}));
  auto pid = run.recorded("pid").get<std::uint32_t>();
  EXPECT_FALSE(platform::is_process_running(pid));
  EXPECT_FALSE(run.sink->tracked());
}

// A cancel has to be noticed in two places. If the kill closes the output, the read loop ends, the
// exit is traced and the cancel is found afterwards. If another process still holds the output
// open, the end never comes in time and the loop itself must look. Either way the error is the
// same and no "task_finished" is sent.
TEST_F(CodexPosixRun, CancellationEndsTheRunWithoutAClosingEvent) {
  // killed: the cancel handler's kill ends the output; the after-exit test decides.
  // orphan: a process outside the tree keeps writing; the loop's test kills and reaps.
  for (bool orphan : {false, true}) {
    test::AdapterRun run;
    use_codex(run, run.stand_in("codex", R"(
emit({'type': 'turn.started'})
if )" + std::string(orphan ? "True" : "False") +
                                             R"(:
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            rec('orphan', os.getpid())
            for i in range(2000):
                emit({'type': 'tick', 'i': i})
                time.sleep(0.005)
            os._exit(0)
        os._exit(0)
time.sleep(60)
)"));
    test::StderrCapture err;
    auto running = std::async(std::launch::async, [&] { return run_codex_cli(run.request); });
    // Every way out ends the run first: a failed assertion would otherwise
    // leave the future's destructor waiting on a child that sleeps 60 s.
    struct EndRun {
      // A reference to the run, which is declared earlier and therefore still exists when this
      // object is destroyed.
      test::AdapterRun& run;
      // `end_run` is declared after `running` and is thus destroyed first, so the cancel is sent
      // before the future's destructor starts to wait. On the normal path it cancels a second
      // time, after the run has ended.
      ~EndRun() {
        run.sink->cancel();
        // Read with care: the orphan may be writing its pid just now.
        if (!std::filesystem::exists(run.rec / "orphan")) return;
        auto pid = parse_json(test::read_file(run.rec / "orphan"));
        // The orphan is outside the tree that the adapter kills, so it has to be ended by its pid
        // or it would go on writing after the test.
        if (pid && pid->is_number_unsigned()) (void)platform::kill_process_tree(pid->get<std::uint32_t>());
      }
    } end_run{run};
    // With an orphan, three events are needed: the started turn and two ticks, which prove that
    // the second process is already writing. Otherwise the cancel could come before the fork and
    // test the simple case twice.
    ASSERT_TRUE(test::AdapterRun::eventually([&] { return run.events().size() >= (orphan ? 3u : 1u); }))
        << "events: " << run.events().size() << "\n" << err.text();
    run.sink->cancel();
    auto result = running.get();
    ASSERT_FALSE(result);
    // The cancel takes precedence over the exit status: the killed program's signal is not what
    // the caller is told.
    EXPECT_EQ(result.error().full(), "task cancelled by user");
    for (const auto& p : run.payloads()) EXPECT_NE(p["display_kind"], "task_finished");
    EXPECT_FALSE(platform::is_process_running(run.recorded("pid").get<std::uint32_t>()));
    // The exit trace tells the two paths apart. It is written when the output ended by itself, and
    // is absent when the loop left early because of the orphan.
    EXPECT_EQ(lines_with(err.lines(), "phase=codex_exited").size(), orphan ? 0u : 1u);
  }
}

// Two ways for a run to end before the program is up. Without an executable, the check comes
// before any trace; with a batch shim, the launch is attempted and its failure traced. Neither
// sends an event.
TEST_F(CodexPosixRun, NothingStartsWithoutAnExecutableOrWithABatchShim) {
  {
    // The provider is named but no command is set, so the adapter has to search for the program
    // and finds none.
    test::AdapterRun run;
    run.request.config.runtime.provider = "codex-cli";
    test::StderrCapture err;
    run.request.provider = runtime_provider_in_force(run.request.config.runtime.provider);
    auto result = run_task_runtime(run.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "CodeX CLI is not installed or not on PATH");
    EXPECT_EQ(err.text(), "");
  }
  {
    // A batch shim needs cmd.exe, which this platform does not have.
    test::AdapterRun run;
    // The name's ending alone makes this a batch shim, also on Linux, so the launch goes through
    // cmd.exe although the file itself could be run.
    auto shim = run.stand_in("codex.cmd", "sys.stdin.read()\n");
    use_codex(run, shim);
    test::StderrCapture err;
    auto result = run_codex_cli(run.request);
    ASSERT_FALSE(result);
    // The message names the full command and the folder, and the system's reason is kept apart as
    // a cause. "/e:ON" switches on the extensions that the "%cd:~,%" escape relies on, and
    // "/v:OFF" keeps "!" an ordinary character.
    EXPECT_EQ(result.error().plain(), "failed to spawn CodeX CLI command 'cmd.exe /e:ON /v:OFF /d /s /c " + shim.string() +
                                          "' in '" + run.workspace.string() + "'");
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_EQ(lines_with(err.lines(), "phase=codex_spawn_failed").size(), 1u);
    EXPECT_FALSE(run.was_started());
    EXPECT_TRUE(run.events().empty());
  }
}

}  // namespace
}  // namespace tc
