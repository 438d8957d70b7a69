/*
 * Checks the parts of the DeepSeek adapter that need no child process. Single output lines are
 * mapped to event payloads, while parsed lines feed a state object that gathers the session id,
 * the failure reason and the partial text. A release version decides which command line is built,
 * and the last tests send partial output into a recording sink and read the events back. Payloads
 * are mostly compared as compact JSON text, so the order of keys is checked along with the values.
 */
#include <gtest/gtest.h>

#include "recording_sink.h"
#include "runtime/adapters/deepseek_tui.h"
#include "support/capture_stderr.h"
#include "support/harness.h"

namespace tc {
using namespace tc::adapters;
namespace {

// Counts pieces, not bytes: repeat("é", 4000) is 4000 characters in 8000 bytes, which lets the
// tests tell a limit on characters from one on bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DeepseekMapping, LinesToPayloadsTable) {
  // Expected for a line that is valid JSON but has no known type: the event is sent hidden and
  // with empty content, so nothing of the line itself is passed on.
  const std::string other =
      R"({"role":"connector","content":"","source":"deepseek-tui","format":"stream-json",)"
      R"("display_kind":"runtime_event","visibility":"hidden","title":"DeepSeek-TUI runtime event"})";
  // An empty payload means that the line gives no event, which differs from an event with empty
  // content. Wrong types fall back by field: content 7 becomes "", error 3 becomes the fixed error
  // text, yet an error of "" stays "". In metadata an error key hides the message even when it is
  // null, so error null with message "m" gives a null message; without the error key it gives "m".
  struct Case {
    std::string line;
    std::optional<std::string> payload;
  } cases[] = {
      {R"({"type":"content","content":"Hi"})",
       R"({"role":"connector","content":"Hi","source":"deepseek-tui","format":"content",)"
       R"("display_kind":"assistant_delta","visibility":"main","title":"DeepSeek-TUI"})"},
      {R"( {"type":"content","content":7} )",
       R"({"role":"connector","content":"","source":"deepseek-tui","format":"content",)"
       R"("display_kind":"assistant_delta","visibility":"main","title":"DeepSeek-TUI"})"},
      {R"({"type":"error","error":"boom"})",
       R"({"role":"connector","content":"boom","source":"deepseek-tui","format":"error",)"
       R"("display_kind":"error","visibility":"main","title":"本地执行失败"})"},
      {R"({"type":"error","error":""})",
       R"({"role":"connector","content":"","source":"deepseek-tui","format":"error",)"
       R"("display_kind":"error","visibility":"main","title":"本地执行失败"})"},
      {R"({"type":"error","error":3})",
       R"({"role":"connector","content":"DeepSeek runtime error","source":"deepseek-tui","format":"error",)"
       R"("display_kind":"error","visibility":"main","title":"本地执行失败"})"},
      {R"({"type":"metadata","meta":{"status":"failed","error":null,"message":"m", "n": [1, 2]}})",
       R"({"role":"connector","content":"{\"status\":\"failed\",\"error\":null,\"message\":\"m\",\"n\":[1,2]}",)"
       R"("source":"deepseek-tui-metadata","format":"metadata","display_kind":"runtime_event",)"
       R"("visibility":"collapsed","title":"本地执行摘要","status":"failed","message":null})"},
      {R"({"type":"metadata","meta":{"status":1,"message":"m"}})",
       R"({"role":"connector","content":"{\"status\":1,\"message\":\"m\"}","source":"deepseek-tui-metadata",)"
       R"("format":"metadata","display_kind":"runtime_event","visibility":"collapsed","title":"本地执行摘要",)"
       R"("status":null,"message":"m"})"},
      {R"({"type":"metadata"})",
       R"({"role":"connector","content":"null","source":"deepseek-tui-metadata","format":"metadata",)"
       R"("display_kind":"runtime_event","visibility":"collapsed","title":"本地执行摘要","status":null,"message":null})"},
      {R"({"type":"metadata","meta":"text"})",
       R"({"role":"connector","content":"\"text\"","source":"deepseek-tui-metadata","format":"metadata",)"
       R"("display_kind":"runtime_event","visibility":"collapsed","title":"本地执行摘要","status":null,"message":null})"},
      {R"({"type":"done","content":"x"})", std::nullopt},
      {R"({"type":"session_capture","content":"s"})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"type":"content"} trailing)", std::nullopt},
      {R"({"type":"Content","content":"x"})", other},
      {R"({"type":5})", other},
      {R"({"content":"x"})", other},
      {"42", other},
      {R"("content")", other},
      {"[1]", other},
      {"null", other},
  };
  for (const auto& c : cases) {
    auto payload = map_deepseek_event(c.line);
    // A row without an event is settled here, since the checks below dereference the payload.
    if (!c.payload) {
      EXPECT_FALSE(payload) << c.line;
      continue;
    }
    ASSERT_TRUE(payload) << c.line;
    EXPECT_EQ(dump_compact(*payload), *c.payload) << c.line;
  }
}

TEST(DeepseekMapping, TextsAreCutByCharactersMetadataToo) {
  // Builds the line with dump_compact so that the text is escaped properly. The result is
  // dereferenced unchecked, so this works only for lines that map to an event.
  auto content = [](const std::string& text) {
    return (*map_deepseek_event(dump_compact(Json{{"type", "content"}, {"content", text}})))["content"];
  };
  // The limit is inclusive: 4000 characters pass unchanged, and 4001 lose the last one and gain
  // the marker, so a cut text is longer than the limit.
  EXPECT_EQ(content(repeat("é", 4000)), repeat("é", 4000));
  EXPECT_EQ(content(repeat("é", 4001)), repeat("é", 4000) + "\n...[truncated]");
  auto error = *map_deepseek_event(dump_compact(Json{{"type", "error"}, {"error", repeat("x", 4001)}}));
  EXPECT_EQ(error["content"], repeat("x", 4000) + "\n...[truncated]");
  auto meta = *map_deepseek_event(
      dump_compact(Json{{"type", "metadata"}, {"meta", {{"status", repeat("s", 4001)}, {"message", repeat("é", 3990)}}}}));
  // The metadata is cut after it has been written out as JSON: the opening {"status":" takes 11
  // characters, which leaves 3989 of the 4000 for the value. The cut content is therefore no
  // longer valid JSON. The separate status and message fields are each cut by their own length.
  EXPECT_EQ(meta["content"], R"({"status":")" + repeat("s", 3989) + "\n...[truncated]");
  EXPECT_EQ(meta["status"], repeat("s", 4000) + "\n...[truncated]");
  EXPECT_EQ(meta["message"], repeat("é", 3990));
}

TEST(DeepseekMapping, SessionAndReportedFailureFromTheOutput) {
  // The first session id that is not blank wins and keeps its white space: "  " is passed over, "
  // s-2 " is taken and "s-3" comes too late. After a failing status the reason is the metadata's
  // own error or message, then the last streamed error, then the status word. A null or blank
  // error still hides the message, so the word "failed" is reported rather than "why". Status
  // words match by exact case, and "completed" clears errors streamed earlier.
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> session;
    std::optional<std::string> failure;
  } cases[] = {
      {{R"({"type":"metadata","meta":{"session_id":"  "}})", R"({"type":"session_capture","content":" s-2 "})",
        R"({"type":"metadata","meta":{"session_id":"s-3"}})"},
       " s-2 ",
       std::nullopt},
      {{R"({"type":"metadata","meta":{"session_id":"s-1","status":"failed"}})"}, "s-1", "failed"},
      {{R"({"type":"metadata","meta":{"status":"failed","error":null,"message":"why"}})"}, std::nullopt, "failed"},
      {{R"({"type":"metadata","meta":{"status":"cancelled","message":"why"}})"}, std::nullopt, "why"},
      {{R"({"type":"metadata","meta":{"status":"canceled","error":"  "}})"}, std::nullopt, "canceled"},
      {{R"({"type":"metadata","meta":{"status":"interrupted"}})"}, std::nullopt, "interrupted"},
      {{R"({"type":"metadata","meta":{"status":"interrupted","message":"stream idle"}})"}, std::nullopt, "stream idle"},
      {{R"({"type":"metadata","meta":{"status":"FAILED","error":"x"}})"}, std::nullopt, std::nullopt},
      {{R"({"type":"metadata","meta":{"status":"completed","error":"x"}})"}, std::nullopt, std::nullopt},
      // Every error is streamed, warnings too: without a terminal status the last one stands.
      {{R"({"type":"error","error":"second"})", R"({"type":"error"})"}, std::nullopt, "DeepSeek runtime error"},
      {{R"({"type":"error","error":"retrying"})", R"({"type":"metadata","meta":{"status":"completed"}})"},
       std::nullopt, std::nullopt},
      {{R"({"type":"error","error":"quota"})", R"({"type":"metadata","meta":{"status":"failed"}})"}, std::nullopt,
       "quota"},
      {{R"({"type":"error","error":"quota"})", R"({"type":"metadata","meta":{"status":"failed","error":"why"}})"},
       std::nullopt, "why"},
      {{R"({"type":"error","error":" first "})"}, std::nullopt, " first "},
      {{R"({"type":"session_capture","content":5})", R"({"nested":{"type":"error"}})"}, std::nullopt, std::nullopt},
      // A reason goes into the failure's content, cut as content is.
      {{dump_compact(Json{{"type", "metadata"}, {"meta", {{"status", "failed"}, {"error", repeat("é", 4001)}}}})},
       std::nullopt,
       repeat("é", 4000) + "\n...[truncated]"},
      {{dump_compact(Json{{"type", "error"}, {"error", repeat("q", 9000)}})}, std::nullopt,
       repeat("q", 4000) + "\n...[truncated]"},
  };
  for (const auto& c : cases) {
    DeepseekOutputState state;
    // The lines of a row go through one state in order, because later lines depend on earlier
    // ones. Unlike the mapping function, observe takes parsed JSON, so each line in the table has
    // to parse.
    for (const auto& line : c.lines) state.observe(*parse_json(line));
    EXPECT_EQ(state.session_id, c.session) << c.lines[0];
    EXPECT_EQ(state.reported_failure(), c.failure) << c.lines[0];
  }
}

TEST(DeepseekMapping, PartialOutputKeepsTheLastTwelveThousandPastTheHighWater) {
  DeepseekOutputState state;
  // Empty content and content that is not a string add nothing to the kept text.
  state.observe(*parse_json(R"({"type":"content","content":""})"));
  state.observe(*parse_json(R"({"type":"content","content":5})"));
  EXPECT_EQ(state.partial_output, "");
  // Trimming waits until the text passes 24000 characters: 23999 and one "é" make exactly 24000,
  // so all of it stays, although it is 24001 bytes long.
  state.keep_partial(repeat("a", 23999));
  state.keep_partial("é");
  EXPECT_EQ(state.partial_chars, 24000u);
  EXPECT_EQ(state.partial_output, repeat("a", 23999) + "é");
  // The 24001st character triggers the trim to the last 12000: 11998 times "a", then "é" and "b".
  // The character count has to be set back with the text.
  state.keep_partial("b");
  EXPECT_EQ(state.partial_output, repeat("a", 11998) + "éb");
  EXPECT_EQ(state.partial_chars, 12000u);

  // One piece may overshoot the mark by far: 30001 characters arrive in two calls and the last
  // 12000 remain, without the leading "x".
  DeepseekOutputState big;
  big.keep_partial("x");
  big.keep_partial(repeat("中", 30000));
  EXPECT_EQ(big.partial_output, repeat("中", 12000));
}

TEST(DeepseekMapping, StreamIdleTimeoutTable) {
  // The whole text must be an unsigned number with at most one plus sign; blanks, units or a minus
  // sign give the default of 900. Zero and values above 3600 become 3600. The largest 64-bit
  // number still parses and is capped, while one more overflows and counts as malformed, giving
  // 900.
  struct Case {
    std::optional<std::string> value;
    std::uint64_t secs;
  } cases[] = {
      {std::nullopt, 900}, {"120", 120}, {"+120", 120}, {"0", 3600}, {"+0", 3600}, {"1", 1}, {"5000", 3600}, {"3600", 3600}, {" 120", 900},
      {"120 ", 900}, {"-1", 900}, {"10s", 900}, {"", 900}, {"+", 900}, {"-", 900}, {"++1", 900},
      {"18446744073709551615", 3600}, {"18446744073709551616", 900}, {"\xff", 900},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_idle_timeout_secs(c.value), c.secs) << c.value.value_or("<unset>");
}

TEST(DeepseekMapping, CommandLineForEachRelease) {
  using Args = std::vector<std::string>;
  auto version = [](const char* text) { return *discovery::parse_deepseek_version(text); };
  // The two switches arrive at different releases: 0.8 has neither, 0.9.0 to 0.9.3 bind the
  // configuration only, and from 0.9.4 on both are set. The rows sit on both sides of each
  // boundary.
  struct Launch {
    const char* version;
    bool bound_config, no_project_config;
  } launches[] = {{"deepseek-tui 0.8.40", false, false}, {"codewhale 0.8.64", false, false},
                  {"codewhale 0.9.0", true, false},       {"codewhale 0.9.3 (dev)", true, false},
                  {"codewhale 0.9.4", true, true},        {"codewhale 1.0.0", true, true}};
  for (const auto& l : launches) {
    DeepseekLaunch launch = deepseek_launch_for(version(l.version));
    EXPECT_EQ(launch.bound_config, l.bound_config) << l.version;
    EXPECT_EQ(launch.no_project_config, l.no_project_config) << l.version;
  }

  // With the launch switches left at their defaults, the configuration path and the workspace do
  // not show up in the arguments.
  DeepseekCommandInputs in{.config_path = "/t/c.toml", .workspace = "/w", .prompt = "do it\nnow"};
  EXPECT_EQ(deepseek_command(in).args, (Args{"exec", "--auto", "--output-format", "stream-json", "--", "do it\nnow"}));
  // A prompt that looks like an option stays a prompt because it follows "--", which ends the
  // options.
  in.prompt = "-p";
  in.resume_id = "s-1";
  EXPECT_EQ(deepseek_command(in).args,
            (Args{"exec", "--auto", "--resume", "s-1", "--output-format", "stream-json", "--", "-p"}));
  EXPECT_EQ(deepseek_command(in).config_text, "");
  // In the bound form the global options must come before "exec", and --resume moves behind
  // --output-format.
  in.launch = {.bound_config = true, .no_project_config = true};
  EXPECT_EQ(deepseek_command(in).args,
            (Args{"--config", "/t/c.toml", "--workspace", "/w", "--no-project-config", "--skip-onboarding", "exec",
                  "--auto", "--sandbox", "danger-full-access", "--output-format", "stream-json", "--resume", "s-1",
                  "--", "-p"}));
}

TEST(DeepseekMapping, TomlStrings) {
  EXPECT_EQ(toml_string("https://h/v1"), R"("https://h/v1")");
  EXPECT_EQ(toml_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(toml_string("x\ny\x7f\x01"), R"("x\u000Ay\u007F\u0001")");
  EXPECT_EQ(toml_string("模型"), "\"模型\"");
}

TEST(DeepseekPartialOutput, OneEventWithTheCutTextAndTheContinuationPrompt) {
  auto sink = test::make_recording_sink(5, "cmd-1");
  test::StderrCapture quiet;
  // One space, 11999 wide characters and "ab" make 12002, two over the limit.
  std::string kept = " " + repeat("中", 11999) + "ab";  // 12002 characters, white space kept
  ASSERT_TRUE(save_partial_output(*sink, std::nullopt, kept, "runtime_exit_failed"));
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "run");
  EXPECT_TRUE(events[0]["status"].is_null());
  const Json& p = events[0]["payload"];
  // The keys are gathered in iteration order, so the comparison fixes their order as well as their
  // presence.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "source", "runtime", "display_kind", "visibility", "title",
                                            "content", "partial_output", "partial_output_chars", "restore_prompt",
                                            "reason", "session_id", "connector_command_id"}));
  // This cut keeps the start of the text, whereas the output state keeps the end. The count beside
  // it gives the length before the cut, 12002.
  EXPECT_EQ(p["partial_output"], " " + repeat("中", 11999) + "\n...[truncated]");
  EXPECT_EQ(p["partial_output_chars"], 12002);
  EXPECT_EQ(p["restore_prompt"],
            "上一轮 DeepSeek TUI 输出因 runtime_exit_failed 中断。请基于已保留的 partial_output 从中断处继续，不要重复已输出部分。");
  EXPECT_EQ(p["reason"], "runtime_exit_failed");
  EXPECT_TRUE(p["session_id"].is_null());
  EXPECT_EQ(p["display_kind"], "partial_output_saved");

  // Exactly 12000 characters are kept without a marker.
  ASSERT_TRUE(save_partial_output(*sink, std::string("s-1"), repeat("x", 12000), "task_cancelled"));
  auto whole = sink->events().back()["payload"];
  EXPECT_EQ(whole["partial_output"], repeat("x", 12000));
  EXPECT_EQ(whole["partial_output_chars"], 12000);
  EXPECT_EQ(whole["session_id"], "s-1");
}

TEST(DeepseekPartialOutput, BlankOutputSendsNothingAndJournalFailureIsReturned) {
  auto sink = test::make_recording_sink(5, "c");
  // White space alone counts as success with nothing to save, so no event is written.
  ASSERT_TRUE(save_partial_output(*sink, std::nullopt, " \n\t ", "task_cancelled"));
  EXPECT_TRUE(sink->events().empty());
  // From here on the sink refuses events, and the caller must get that error back unchanged.
  sink->fail_emits("failed to open journal");
  auto saved = save_partial_output(*sink, std::nullopt, "text", "task_cancelled");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), "failed to open journal");
}

}  // namespace
}  // namespace tc
