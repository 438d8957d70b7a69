/*
 * Checks the Claude Code adapter at three levels: the command line and environment built from a
 * request, the display payload made from one output line, and the events of a whole run. The first
 * two levels are tables over plain functions. The run tests put a scripted program in the place of
 * `claude` through `use_claude`, start the adapter, and then compare what that program recorded
 * (arguments, environment, standard input) with the events left in the sink and the traces on
 * standard error. The capture of standard error has to exist before the run starts, since the
 * traces are read from it afterwards.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "adapters_run_fixture.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "runtime/adapters/claude_code.h"
#include "runtime/adapters/payloads.h"
#include "support/capture_stderr.h"

namespace tc {
using namespace tc::adapters;
namespace {

using Args = std::vector<std::string>;
using test::keys_of;

// ---------------------------------------------------------------- command line

TEST(ClaudeArgs, PermissionModes) {
  // Matching ignores case, outer white space and the difference between "-" and "_": " Full_Access
  // " and "DANGER-FULL-ACCESS" give the same mode. Any other text here, the empty one included,
  // gives no mode, and `claude_runtime_args` then leaves out the permission option.
  std::pair<const char*, std::optional<std::string>> cases[] = {
      {" Full_Access ", "bypassPermissions"},
      {"DANGER-FULL-ACCESS", "bypassPermissions"},
      {"auto_review", "acceptEdits"},
      {"Auto-Review\t", "acceptEdits"},
      {"default", std::nullopt},
      {"", std::nullopt},
      {"read-only", std::nullopt},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(claude_permission_mode(text), mode) << text;
}

// The order of the arguments is part of the check. The prompt is one argument right after "-p", so
// its line break and the "--now" that follows stay text and do not become an option.
TEST(ClaudeArgs, RuntimeArguments) {
  EXPECT_EQ(claude_runtime_args(std::string("S-1"), "do it\n--now", "m", "full-access"),
            (Args{"--resume", "S-1", "-p", "do it\n--now", "--model", "m", "--output-format", "stream-json",
                  "--verbose", "--permission-mode", "bypassPermissions"}));
  // Without a session and with a permission that maps to no mode, both option pairs vanish
  // completely; no empty value is left behind.
  EXPECT_EQ(claude_runtime_args(std::nullopt, "p", "m", "default"),
            (Args{"-p", "p", "--model", "m", "--output-format", "stream-json", "--verbose"}));
  // One byte short of the kernel's single-argument limit still fits; at the limit
  // the prompt goes on standard input.
  const std::string fits(platform::max_argument_bytes() - 1, 'x');
  const std::string too_long(platform::max_argument_bytes(), 'x');
  EXPECT_FALSE(claude_prompt_on_stdin(fits));
  // Without a session the list starts with "-p", so index 1 is the prompt itself.
  EXPECT_EQ(claude_runtime_args(std::nullopt, fits, "m", "default")[1], fits);
  EXPECT_TRUE(claude_prompt_on_stdin(too_long));
  // "-p" stays, but without a value: "--model" follows it directly, and the prompt has to arrive
  // by the other way.
  EXPECT_EQ(claude_runtime_args(std::nullopt, too_long, "m", "default"),
            (Args{"-p", "--model", "m", "--output-format", "stream-json", "--verbose"}));
}

TEST(ClaudeArgs, EnvMapEntriesWinButTheBaseUrlIsTheConnectorsOwn) {
  auto env = claude_child_env("http://gw", "key", "model-a",
                              {{"ANTHROPIC_MODEL", "model-b"}, {"EXTRA", "1"}, {"ANTHROPIC_BASE_URL", "http://gw/v1"}});
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "key"},
                                                     {"ANTHROPIC_BASE_URL", "http://gw"},
                                                     {"ANTHROPIC_MODEL", "model-b"},
                                                     {"EXTRA", "1"}}));
}

// ---------------------------------------------------------------- mapping

struct MapCase {
  // One output line and the payload expected from it. `kind` is compared with "display_kind";
  // `raw_type` is the line's type in its own spelling, "text" for a line that is not JSON, and
  // "unknown" for JSON that carries no type.
  std::string line;
  const char* kind;
  const char* visibility;
  const char* title;
  std::string content;
  const char* raw_type;
};

// Text blocks of one message are joined without a separator, so " a " and "b\n" give " a b\n",
// while thinking, tool use and tool results add nothing. The type is compared with its case for
// ordinary events ("Assistant" is hidden) but without it for errors ("Stream_ERROR" is shown).
// Fields of the wrong type count as absent: an attempt of 1.5 and a maximum of -1 both print as
// "?", and "is_error":"true" is no error.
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
      {R"({"type":"Assistant","message":{"content":"x"}})", "runtime_event", "hidden", "Claude Code runtime event", "",
       "Assistant"},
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
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["No conversation found",5,{"message":"second"}]})",
       "error", "main", "Claude Code execution failed", "No conversation found\nsecond", "result"},
      // An API error the CLI wrote as an assistant message: its text, not the error code.
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"API Error: 500 boom"}]},"error":"server_error"})",
       "error", "main", "Claude Code execution failed", "API Error: 500 boom", "assistant"},
      {R"({"type":"assistant","message":{"content":[]},"error":"server_error"})", "error", "main",
       "Claude Code execution failed", "server_error", "assistant"},
      {R"({"type":"result","result":"  ","is_error":"true"})", "runtime_event", "hidden", "Claude Code result", "",
       "result"},
      {R"({"type":"Stream_ERROR","error":"bad"})", "error", "main", "Claude Code execution failed", "bad",
       "Stream_ERROR"},
      {R"({"type":"user","message":{"content":"x"}})", "runtime_event", "hidden", "Claude Code runtime event", "",
       "user"},
      {R"("just a string")", "runtime_event", "hidden", "Claude Code runtime event", "", "unknown"},
      {"[1,2]", "runtime_event", "hidden", "Claude Code runtime event", "", "unknown"},
  };
  // Every row is checked for the same nine keys, so a field that is added, dropped or moved for
  // just one kind of event shows up with the line that caused it.
  for (const auto& c : cases) {
    Json p = map_claude_event(c.line);
    // The exact list also proves that none of these short lines carries the extra key for the
    // uncut text.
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

// Display text is cut at 4000 characters, so 4001 is the shortest text that gets the marker. The
// cut must not hide a writeback call from a later search, so the full text travels under a second
// key, but just when it holds the call's name and the event is not an error.
TEST(ClaudeMapping, LongAnswerKeepsItsWholeTextForTheWritebackSearch) {
  std::string text = std::string(4001, 'z');
  Json plain = map_claude_event(dump_compact(Json{{"type", "result"}, {"result", text}}));
  EXPECT_EQ(plain["content"], std::string(4000, 'z') + "\n...[truncated]");
  EXPECT_FALSE(plain.contains(std::string(kActionSourceContent)));

  // The name is appended behind 4001 characters and so lies wholly in the part the cut removes; a
  // search of "content" alone would miss it.
  text += " publish_matter_writeback";
  Json marked = map_claude_event(dump_compact(Json{{"type", "result"}, {"result", text}}));
  EXPECT_EQ(marked[std::string(kActionSourceContent)], text);
  // The same text in a failed result gets no second key: an error message that mentions the call
  // is not an answer that asks for it.
  Json error = map_claude_event(dump_compact(Json{{"type", "result"}, {"is_error", true}, {"result", text}}));
  EXPECT_FALSE(error.contains(std::string(kActionSourceContent)));
}

// Fixes which field supplies the text when several could. "result" beats "error", and a blank
// "result" is passed over for "message". A string in "content" beats a message object, but an
// array there loses to it: "c" against "a". Keys outside the known ones are not searched, so
// {"text":" ","other":{"text":"inner"}} has no text at all.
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
  // The parsed value is dereferenced without a test, so a row added here has to be valid JSON.
  for (const auto& c : cases) EXPECT_EQ(claude_event_text(*parse_json(c.json)), c.text) << c.json;
}

// Two functions read the same line independently, and one line can satisfy both: the "quota" row
// yields the session "s2" and a failure. For the failure, no value and an empty value differ: no
// value means the line reports none, while "" means it reports one without saying why.
TEST(ClaudeLines, SessionAndFailure) {
  struct Case {
    const char* line;
    std::optional<std::string> session;
    std::optional<std::string> failure;
  } cases[] = {
      {R"({"type":"system","session_id":" s1 "})", " s1 ", std::nullopt},
      {R"({"type":"system","session_id":"  "})", std::nullopt, std::nullopt},
      {R"({"type":"result","is_error":true,"result":"quota","session_id":"s2"})", "s2", "quota"},
      {R"({"type":"result","is_error":true,"error":""})", std::nullopt, ""},
      {R"({"type":"result","is_error":true})", std::nullopt, ""},
      {R"({"type":"result","is_error":true,"errors":["No conversation found with session ID: s9"]})", std::nullopt,
       "No conversation found with session ID: s9"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"API Error: 500"}]},"error":"server_error"})",
       std::nullopt, "API Error: 500"},
      {R"({"type":"result","is_error":1,"result":"fine"})", std::nullopt, std::nullopt},
      {R"({"type":"API_Error","message":"overloaded"})", std::nullopt, "overloaded"},
      {R"({"type":"error"})", std::nullopt, ""},
      {R"({"type":"assistant","message":{"content":"error mentioned"}})", std::nullopt, std::nullopt},
      {"plain error text", std::nullopt, std::nullopt},
  };
  // A session id is returned with its outer spaces (" s1 "), since it has to be handed back to the
  // CLI as it was given; an id made of spaces alone is refused. The flag must be a real boolean,
  // so "is_error":1 leaves "fine" an ordinary result, and the word "error" inside a message or a
  // plain line is no failure.
  for (const auto& c : cases) {
    EXPECT_EQ(claude_session_candidate(c.line), c.session) << c.line;
    EXPECT_EQ(claude_stream_failure(c.line), c.failure) << c.line;
  }
}

// ---------------------------------------------------------------- runs

const char* kSecret = "secret-token-xyz";

// The provider name is given with spaces and capitals on purpose, so the run also depends on its
// being normalised. The token doubles as a canary: tests search the traces and events for it. The
// server URL turns up again as the start of the gateway address given to the child.
void use_claude(test::AdapterRun& run, const std::filesystem::path& command) {
  run.request.config.runtime.provider = " Claude-Code ";
  run.request.config.runtime.command = path_text(command);
  run.request.config.server_url = "http://127.0.0.1:9";
  run.request.config.token = kSecret;
  run.request.config.runtime_model = "m-test";
}

// A payload without the key becomes "?" rather than being dropped, so the list keeps one entry per
// event and positions still match.
std::vector<std::string> kinds(const std::vector<Json>& payloads) {
  std::vector<std::string> out;
  for (const auto& p : payloads) out.push_back(p.value("display_kind", "?"));
  return out;
}

// Plain substring search. Callers compare the number of hits, so a trace written twice fails just
// as a missing one does.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& word) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(word) != std::string::npos) out.push_back(l);
  return out;
}

// A full successful run through the general entry point. Several settings compete here: the model
// is "m-test" in the configuration, "m-proc" in the connector's environment and "m-env" in the
// runtime's own map, and the permission is "default" in the configuration but "Auto_Review" in the
// override. The assertions below show which of them wins in which place.
TEST(ClaudeRun, EndToEnd) {
  test::AdapterRun run;
  // The script covers the shapes a line can take: a session id with spaces, a blank line, an
  // answer mixed with a tool call, a line ended by "\r\n", and a later line with another session
  // id. The blank one makes no event and is not counted.
  auto claude = run.scripted(
      "claude", test::RuntimeScript()
                    .stdin_to(run.rec / "stdin")
                    .out(R"({"type": "system", "subtype": "init", "session_id": " s1 "})")
                    .out("  ")
                    .out(R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "Working"}, )"
                         R"({"type": "tool_use"}]}})")
                    .write("{\"type\": \"system\", \"subtype\": \"api_retry\", \"attempt\": 1, \"max_retries\": 3}\r\n")
                    .out(R"({"type": "result", "result": "## Done\nAll fixed", "is_error": false, "session_id": "s2"})")
                    .err("warning: deprecated flag"));
  use_claude(run, claude);
  run.request.config.runtime.permission = "default";
  run.request.config.runtime.env = {{"ANTHROPIC_MODEL", "m-env"}};
  run.sandbox.env.set("TESSARYN_CONNECTOR_RUNTIME_MODEL", "m-proc");
  run.request.permission_override = "Auto_Review";
  run.request.resume_session = RuntimeSession{"claude-code", "sess-0"};

  // The traces are taken from the capture right after the run, before the first assertion can
  // leave the test.
  test::StderrCapture err;
  run.request.provider = runtime_provider_in_force(run.request.config.runtime.provider);
  auto result = run_task_runtime(run.request);
  auto traces = err.lines();
  ASSERT_TRUE(result) << result.error().full();
  // The first session id is the one reported, spaces included; the "s2" of the closing line does
  // not replace it.
  EXPECT_EQ(*result, std::optional<std::string>(" s1 "));

  // The connector's environment beats the configured model on the command line, and the task's
  // permission override beats the configured one: "Auto_Review" becomes "acceptEdits".
  EXPECT_EQ(run.recorded("args"),
            Json({"--resume", "sess-0", "-p", "Fix the parser\nplease", "--model", "m-proc", "--output-format",
                  "stream-json", "--verbose", "--permission-mode", "acceptEdits"}));
  // In the child's environment the runtime's own map has the last word on the model, so "m-env"
  // stands here beside "m-proc" in the arguments.
  EXPECT_EQ(run.recorded("env"), Json({{"ANTHROPIC_API_KEY", kSecret},
                                       {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/api/coding/llm-gateway"},
                                       {"ANTHROPIC_MODEL", "m-env"}}));
  // The prompt fitted into an argument. An empty recording also shows that the child met the end
  // of its input instead of waiting for more.
  EXPECT_EQ(run.recorded_text("stdin"), "");
  EXPECT_EQ(run.recorded_text("cwd"), path_text(run.workspace));

  auto events = run.events();
  auto payloads = run.payloads();
  // Four of the five output lines give one event apiece; the text from standard error and the
  // closing event follow when the program has ended.
  EXPECT_EQ(kinds(payloads), (std::vector<std::string>{"runtime_event", "assistant_delta", "runtime_event",
                                                       "assistant_delta", "runtime_diagnostic", "task_finished"}));
  // All events are of type "run". The closing one alone has the status "active"; those before it
  // say "running". The command id is added last, after the mapper's own keys.
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["event_type"], "run");
    EXPECT_EQ(events[i]["status"], i + 1 == events.size() ? "active" : "running");
    EXPECT_EQ(keys_of(payloads[i]).back(), "connector_command_id");
  }
  EXPECT_EQ(payloads[2]["content"], "API retry 1/3");
  // Comparing the serialised text checks key order and null values as well. After a successful
  // run, what the program wrote to standard error is kept as a hidden diagnostic and does not turn
  // the run into a failure.
  EXPECT_EQ(dump_compact(payloads[4]),
            R"({"role":"connector","content":"warning: deprecated flag","source":"claude-code-stderr",)"
            R"("runtime":"claude-code","diagnostic_status":"exec_failed","display_kind":"runtime_diagnostic",)"
            R"("visibility":"hidden","title":"Claude Code diagnostic output","connector_command_id":"cmd-1"})");
  EXPECT_EQ(dump_compact(payloads[5]),
            R"({"role":"connector","source":"claude-code","runtime":"claude-code","content":"","status":"completed",)"
            R"("diagnostic_status":"ready","message":null,"display_kind":"task_finished","visibility":"hidden",)"
            R"("title":"Claude Code completed","connector_command_id":"cmd-1"})");

  // The numbers can be traced: "Fix the parser", a line break and "please" are 14 + 1 + 6 = 21
  // characters, and the argument list above has 11 entries.
  EXPECT_EQ(lines_with(traces, "phase=claude_code_spawn_prepare task_id=41 cwd=" + path_text(run.workspace) +
                                   " prompt_chars=21 arg_count=11 resume=true command=" + path_text(claude))
                .size(),
            1u);
  EXPECT_EQ(lines_with(traces, "spawning claude-code runtime: " + path_text(claude) + " cwd=" + path_text(run.workspace) +
                                   " prompt_chars=21 base_url=http://127.0.0.1:9/api/coding/llm-gateway model=m-proc "
                                   "resume=true")
                .size(),
            1u);
  EXPECT_EQ(lines_with(traces, "phase=claude_code_stdout_line").size(), 4u);
  // The elapsed time differs from run to run, so the fixed part of the line is matched up to it
  // and the end is tested on its own. "warning: deprecated flag" is 24 characters, and the blank
  // output line is missing from the count of 4.
  auto exited = lines_with(traces,
                           "phase=claude_code_exited task_id=41 status=exit code: 0 stdout_lines=4 "
                           "stderr_chars=24 elapsed_ms=");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_TRUE(exited[0].ends_with(" failure="));
  // The key travels in the child's environment only.
  EXPECT_EQ(err.text().find(kSecret), std::string::npos);
  for (const auto& event : events) EXPECT_EQ(dump_compact(event).find(kSecret), std::string::npos);
  EXPECT_FALSE(run.sink->tracked());
}

// The reason for a failure is looked for in a fixed order: text from the stream, then standard
// error, then a fixed sentence. With exit code 0 the returned error gets the prefix "claude-code
// reported failure: "; with another code it is the bare reason. The event count is one per output
// line, one for standard error if there was any, and one closing event, so the "stderr" case has 1
// + 1 + 1 = 3.
TEST(ClaudeRun, FailuresFromTheStreamTheExitCodeAndStderr) {
  using test::RuntimeScript;
  const std::string gateway = "http://127.0.0.1:9/api/coding/llm-gateway";
  // 5000 characters exceed the display limit of 4000, so the cut in the diagnostic event can be
  // told from the uncut text in the returned error and the closing event.
  const std::string long_stderr(5000, 'e');
  // `failure` is what the closing event shows and `error` what the caller gets back. They are
  // separate because a program that ends with code 0 adds the prefix to the second one alone.
  struct Case {
    std::string name;
    RuntimeScript body;
    std::string failure;  // closing content; "{sentence}" marks the no-output sentence
    std::string error;
    std::size_t events;
  } cases[] = {
      {"result", RuntimeScript().out(R"({"type": "result", "is_error": true, "result": "quota exceeded"})"),
       "quota exceeded", "claude-code reported failure: quota exceeded", 2},
      {"empty error", RuntimeScript().out(R"({"type": "result", "is_error": true, "error": ""})"),
       "Claude Code reported an error", "claude-code reported failure: Claude Code reported an error", 2},
      // A failed resume: the reason is in "errors", and standard error beats the fixed text.
      {"errors",
       RuntimeScript()
           .out(R"({"type": "result", "subtype": "error_during_execution", "is_error": true, )"
                R"("errors": ["No conversation found with session ID: s9"]})")
           .exit(1),
       "No conversation found with session ID: s9", "No conversation found with session ID: s9", 2},
      {"stderr", RuntimeScript().out(R"({"type": "result", "is_error": true})").err("No conversation found").exit(1),
       "No conversation found", "No conversation found", 3},
      {"silent", RuntimeScript().exit(1), "{sentence:1}", "{sentence:1}", 1},
      {"long stderr", RuntimeScript().err(long_stderr).exit(2), long_stderr, long_stderr, 2},
  };
  for (const auto& c : cases) {
    test::AdapterRun run;
    auto claude = run.scripted("claude", c.body);
    use_claude(run, claude);
    auto expand = [&](const std::string& text) {
      for (const char* code : {"0", "1"})
        if (text == std::string("{sentence:") + code + "}")
          return "claude-code exited with exit code: " + std::string(code) +
                 " before writing stdout/stderr. command=" + path_text(claude) + " model=m-test base_url=" + gateway;
      return text;
    };
    test::StderrCapture err;
    auto result = run_claude_code(run.request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().full(), expand(c.error));
    auto payloads = run.payloads();
    ASSERT_EQ(payloads.size(), c.events) << c.name;
    const Json& closing = payloads.back();
    EXPECT_EQ(closing["content"], expand(c.failure));
    EXPECT_EQ(closing["status"], "failed");
    EXPECT_EQ(closing["display_kind"], "error");
    EXPECT_EQ(closing["title"], "Claude Code execution failed");
    EXPECT_EQ(closing["diagnostic_status"], "exec_failed");
    // The message repeats the reason after a general hint, so its detail must match "content" even
    // where that is 5000 characters long.
    EXPECT_EQ(closing["message"],
              "Local AI coding runtime failed. Check the connector terminal output and runtime configuration. "
              "Detail: " +
                  expand(c.failure));
    EXPECT_EQ(run.events().back()["status"], "failed");
    // This case prints nothing on standard output, so the first event is the one for standard
    // error. In a failed run it is shown as an error, not as the hidden diagnostic of a successful
    // one.
    if (c.failure == long_stderr) {
      EXPECT_EQ(payloads[0]["content"], std::string(4000, 'e') + "\n...[truncated]");
      EXPECT_EQ(payloads[0]["display_kind"], "error");
      EXPECT_EQ(payloads[0]["title"], "Claude Code execution output");
    }
  }
}

// The prompt has 200 * 1024 + 6 = 204806 bytes, above the 128 KiB that Linux commonly allows for a
// single argument. The tail "\n--end" shows that the last bytes arrive and that a line starting
// with dashes is still text.
TEST(ClaudeRun, APromptTooLongForOneArgumentGoesOnStandardInput) {
  test::AdapterRun run;
  use_claude(run, run.scripted("claude", test::RuntimeScript().stdin_to(run.rec / "stdin").out(R"({"type": "result", "result": "ok"})")));
  run.request.prompt = std::string(200 * 1024, 'p') + "\n--end";
  run.request.config.runtime.permission = "default";
  test::StderrCapture err;
  auto result = run_claude_code(run.request);
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(run.recorded_text("stdin"), run.request.prompt);
  EXPECT_EQ(run.recorded("args"), Json({"-p", "--model", "m-test", "--output-format", "stream-json", "--verbose"}));
}

// A cancelled run is still closed with an event, so whoever follows the task sees it end. The
// adapter blocks until its child is gone, which is why it runs on a second thread while this one
// cancels.
TEST(ClaudeRun, CancellationKillsButTheClosingEventStillGoesOut) {
  test::AdapterRun run;
  use_claude(run, run.scripted("claude", test::RuntimeScript().out(R"({"type": "system", "session_id": "x"})").hang()));
  test::StderrCapture err;
  auto running = std::async(std::launch::async, [&] { return run_claude_code(run.request); });
  // The first event proves that the child is up and its output is being read. A cancel sent
  // earlier would test a different case, one with no running process to kill.
  ASSERT_TRUE(test::AdapterRun::eventually([&] { return !run.events().empty(); }));
  run.sink->cancel();
  auto result = running.get();
  ASSERT_FALSE(result);
  // Linux names the signal; Windows ends the tree through taskkill, which leaves an exit code.
  const std::string killed = platform::platform_name() == "windows" ? "claude-code exited with exit code: "
                                                                    : "claude-code exited with signal: 9 (SIGKILL)";
  // Just the beginning is compared, since the sentence goes on with the command, the model and the
  // base URL.
  EXPECT_TRUE(result.error().plain().starts_with(killed)) << result.error().plain();
  EXPECT_NE(result.error().plain().find(" before writing"), std::string::npos) << result.error().plain();
  EXPECT_EQ(kinds(run.payloads()), (std::vector<std::string>{"runtime_event", "error"}));
  // The pid comes from the child's own record. A process still alive here would mean that the
  // adapter returned before the kill took effect.
  EXPECT_FALSE(platform::is_process_running(run.recorded("pid").get<std::uint32_t>()));
}

// 0xC3 opens a two-byte character, but "(" cannot continue one, so the line is not valid UTF-8.
// The program then hangs, so it will not end by itself: the adapter has to kill and reap it on the
// way out. This path sends no closing event.
TEST(ClaudeRun, InvalidUtf8FailsTheReadAndReapsTheChild) {
  test::AdapterRun run;
  use_claude(run, run.scripted("claude", test::RuntimeScript().write("\xc3(\n").hang()));
  test::StderrCapture err;
  auto result = run_claude_code(run.request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "failed to read claude-code stdout: stream did not contain valid UTF-8");
  EXPECT_TRUE(run.events().empty());
  EXPECT_FALSE(platform::is_process_running(run.recorded("pid").get<std::uint32_t>()));
  EXPECT_FALSE(run.sink->tracked());
}

// The key is settled before anything is launched or traced. The first case has no token at all;
// the second has one, but the base URL points elsewhere and no key of its own is set, so the run
// is refused.
TEST(ClaudeRun, NoKeyNoStart) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> token;
    const char* error;
  } cases[] = {
      {{}, std::nullopt, "connector has no token for Oskel LLM Gateway"},
      // The device token is never sent to a host the user named.
      {{{"ANTHROPIC_BASE_URL", "https://user:pw@models.example/v1/"}},
       kSecret,
       "Claude Code base URL is not the workbench gateway; set ANTHROPIC_API_KEY or CLAUDE_API_KEY"},
  };
  for (const auto& c : cases) {
    test::AdapterRun run;
    // The script would report a good result if it were ever started, so a missing check would make
    // the run succeed and fail the test.
    use_claude(run, run.scripted("claude", test::RuntimeScript().out(R"({"type": "result", "result": "ran"})")));
    run.request.config.token = c.token;
    run.request.config.runtime.env = c.env;
    test::StderrCapture err;
    auto result = run_claude_code(run.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), c.error);
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(run.was_started());
    EXPECT_TRUE(run.events().empty());
  }
}

// The counterpart of the refused case above: with its own key, another host is accepted. The user
// name and password in the URL must reach the child unchanged, or it could not log in, but the
// trace shows "<redacted>" in their place.
TEST(ClaudeRun, ForeignBaseUrlIsShownRedactedAndUsesItsOwnKey) {
  test::AdapterRun run;
  use_claude(run, run.scripted("claude", test::RuntimeScript().out(R"({"type": "result", "result": "ran"})")));
  run.request.config.runtime.env = {{"ANTHROPIC_BASE_URL", "https://user:pw@models.example/v1/"},
                                    {"ANTHROPIC_API_KEY", "own-key"}};
  test::StderrCapture err;
  ASSERT_TRUE(run_claude_code(run.request));
  // The child gets the base URL the connector itself uses: without the "/v1".
  EXPECT_EQ(run.recorded("env")["ANTHROPIC_BASE_URL"], "https://user:pw@models.example");
  EXPECT_EQ(run.recorded("env")["ANTHROPIC_API_KEY"], "own-key");
  EXPECT_EQ(lines_with(err.lines(), "base_url=https://<redacted>@models.example model=m-test").size(), 1u);
  // The text before the host is searched with its "@", which catches the credentials in any trace
  // line, not just in the one matched above.
  EXPECT_EQ(err.text().find("pw@"), std::string::npos);
  EXPECT_EQ(err.text().find("own-key"), std::string::npos);
}

}  // namespace
}  // namespace tc
