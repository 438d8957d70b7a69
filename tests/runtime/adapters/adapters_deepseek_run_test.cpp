#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "common/text.h"
#include "llm_proxy/pending_llm.h"
#include "llm_proxy/tcp.h"
#include "platform/process_tree.h"
#include "runtime/adapters/adapters.h"
#include "runtime/adapters/deepseek_tui.h"
#include "runtime/adapters/failure.h"
#include "recording_sink.h"
#include "support/runtime_sandbox.h"
#include "support/capture_stderr.h"
#include "support/harness.h"
#include "support/scripted_runtime.h"

namespace tc {
using namespace tc::adapters;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for deepseek-tui: reads its exec command line the way the real
// program does (options first; the prompt is positional and takes every later
// word, hyphens included, joined with spaces), records it with its folder and
// model settings, then runs the test's Python body.
constexpr const char* kPrelude = R"(#!/usr/bin/python3
import json, os, subprocess, sys, time
argv = sys.argv[1:]
if argv == ["--version"]:
    print(os.environ.get("STANDIN_VERSION", "deepseek-tui 0.8.40"))
    sys.exit(0)
if "exec" not in argv:
    sys.stderr.write("error: unrecognized subcommand\n")
    sys.exit(2)
globals_, rest = argv[:argv.index("exec")], argv[argv.index("exec") + 1:]
options = {}
while rest:
    if rest[0] == "--":
        rest = rest[1:]
        break
    if rest[0] in ("--auto", "--json"):
        options[rest[0]], rest = True, rest[1:]
    elif rest[0] in ("--resume", "--output-format", "--model", "--sandbox") and len(rest) > 1:
        options[rest[0]], rest = rest[1], rest[2:]
    else:
        break
if not rest:
    sys.stderr.write("error: the following required arguments were not provided: <PROMPT>\n")
    sys.exit(2)
config_path = globals_[globals_.index("--config") + 1] if "--config" in globals_ else os.environ.get("DEEPSEEK_CONFIG_PATH")
config = open(config_path).read() if config_path and os.path.isfile(config_path) else None
with open(os.environ["STANDIN_DIR"] + "/record.json", "w") as f:
    json.dump({"argv": argv, "globals": globals_, "options": options, "prompt": " ".join(rest), "cwd": os.getcwd(),
               "env": {k: v for k, v in sorted(os.environ.items())
                       if k.startswith(("DEEPSEEK_", "CODEWHALE_", "OPENAI_", "TESSARYN_DEEPSEEK_API"))},
               "config_path": config_path, "config": config}, f)
with open(os.environ["STANDIN_DIR"] + "/pid", "w") as f:
    f.write(str(os.getpid()))
def out(value):
    sys.stdout.write(value if isinstance(value, str) else json.dumps(value) + "\n")
    sys.stdout.flush()
def spawn_sleeper(**streams):
    p = subprocess.Popen(["/bin/sleep", "30"], **streams)
    with open(os.environ["STANDIN_DIR"] + "/grandchild", "w") as f:
        f.write(str(p.pid))
)";

// Everything one run needs, with a sandbox of its own. The members stay the same between runs of
// one test, so events add up in the sink while a child's files describe the latest run that wrote
// them.
struct DeepseekStandIn {
  // Declared first because the paths below are built from its folder during initialisation; it is
  // also destroyed last, after the members that refer to it.
  test::RuntimeSandbox sandbox;
  fs::path standin = sandbox.dir / "standin";
  fs::path workspace = sandbox.dir / "workspace";
  // Shared between the run and the thread that plays the server in the local proxy test, which
  // routes its answers through this registry.
  std::shared_ptr<llm_proxy::PendingLlmRegistry> pending_llm = std::make_shared<llm_proxy::PendingLlmRegistry>();
  server::LinkEnds ends = server::make_connector_link();
  config::ConnectorConfig config = config::default_connector_config();
  // Empty for a fresh start; a test sets it to ask for a resume.
  std::optional<RuntimeSession> session;
  // Has to stand above the sink, whose initialiser reads it.
  const std::string command_id = "cmd-7";
  std::shared_ptr<test::RecordingSink> sink = test::make_recording_sink(11, command_id);

  DeepseekStandIn() {
    fs::create_directories(standin);
    fs::create_directories(workspace);
    sandbox.env.set("STANDIN_DIR", standin.string());
    // A time-out inherited from the developer's environment would change the expected 900 seconds.
    sandbox.env.unset("DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS");
    config.server_url = "https://wb.example";
    config.token = "device-token-1";
    config.runtime.provider = "deepseek-tui";
  }
  ~DeepseekStandIn() {
    // Ends a grandchild that outlived its run, such as the sleeper that holds standard error. The
    // result is ignored because the process may already be gone.
    if (auto pid = read_pid("grandchild")) (void)platform::kill_process_tree(*pid);
  }

  // Installs a Python body behind the prelude, which has by then answered --version, checked the
  // command line and written the record. The body can use out() and the modules imported there.
  void runtime(const std::string& body) {
    auto path = standin / "deepseek-tui";
    test::write_script(path, kPrelude + body);
    config.runtime.command = path.string();
  }
  // The stand-in as a scripted runtime, on both systems: it answers
  // --version as `version`, writes its pid, arguments (a JSON list), folder
  // and model settings into `standin`, then runs `body`; record() reads them
  // as the Python stand-in's record.
  void scripted(const test::RuntimeScript& body, const std::string& version = "deepseek-tui 0.8.40") {
    // The recording steps come before the body, so a body that hangs, fails or gets killed still
    // leaves its arguments and environment for the checks.
    auto script = test::RuntimeScript()
                      .version(version)
                      .pid_to(standin / "pid")
                      .args_json_to(standin / "args")
                      .cwd_to(standin / "cwd")
                      .env_to(standin / "env", "DEEPSEEK_,CODEWHALE_,OPENAI_,TESSARYN_DEEPSEEK_API")
                      // The file of --config, which a run names in both variables
                      // (DEEPSEEK_CONFIG_PATH from before 0.9 wins, as the Python stand-in reads it).
                      .env_file_to("CODEWHALE_CONFIG_PATH", standin / "config")
                      .env_file_to("DEEPSEEK_CONFIG_PATH", standin / "config")
                      .then(body);
    config.runtime.command = path_text(test::write_runtime(standin / "deepseek-tui", script));
  }
  // Builds a new request from the current members on each call, so a test can change the session
  // or the environment and run again. The prompt holds a line feed on purpose: it has to reach the
  // child as one argument, and its 13 characters are what the log reports.
  RuntimeRunResult run() {
    RuntimeRunRequest request{.config = config, .provider = runtime_provider_in_force(config.runtime.provider),
                              .workspace_path = path_text(workspace), .task_id = 11,
                              .prompt = "fix it\nplease", .connector_command_id = command_id,
                              .resume_session = session, .link = ends.link, .pending_llm = pending_llm,
                              .sink = sink};
    return run_task_runtime(request);
  }
  std::vector<Json> events() const { return sink->events(); }
  // What the stand-in recorded: its command line read the way the real
  // program reads it (options first; the prompt is positional and takes every
  // later word, joined with spaces), its folder, model settings and the
  // configuration file it was given.
  Json record() const {
    if (!fs::exists(standin / "args")) return *parse_json(test::read_file(standin / "record.json"));
    Json rec = Json::object();
    const Json argv = *parse_json(test::read_file(standin / "args"));
    rec["argv"] = argv;
    Json globals = Json::array(), options = Json::object();
    std::size_t i = 0;
    // Words before "exec" are global options and are kept in order, because their order is part of
    // what the tests check.
    for (; i < argv.size() && argv[i] != "exec"; ++i) globals.push_back(argv[i]);
    // The first increment steps over "exec" itself. If there was no "exec", the index is past the
    // end and both this loop and the prompt loop do nothing.
    for (++i; i < argv.size(); ++i) {
      const std::string a = argv[i];
      // The separator belongs to neither side: the index moves past it so that the prompt starts
      // at the next word, even if that word begins with a hyphen.
      if (a == "--") {
        ++i;
        break;
      }
      if (a == "--auto" || a == "--json") {
        options[a] = true;
      } else if ((a == "--resume" || a == "--output-format" || a == "--model" || a == "--sandbox") &&
                 i + 1 < argv.size()) {
        // Takes the following word as the value. An option with a value that stands last has none,
        // fails the bounds check above and is read as the start of the prompt.
        options[a] = argv[++i];
      } else {
        // The first unknown word starts the prompt, so the index stays on it.
        break;
      }
    }
    std::string prompt;
    for (std::size_t j = i; j < argv.size(); ++j) {
      if (j > i) prompt += ' ';
      prompt += argv[j].get<std::string>();
    }
    rec["globals"] = globals;
    rec["options"] = options;
    rec["prompt"] = prompt;
    rec["cwd"] = test::read_file(standin / "cwd");
    rec["env"] = *parse_json(test::read_file(standin / "env"));
    // The variable is only the default; a --config among the global options replaces it below, in
    // the same order of preference as in the Python prelude.
    Json config_path = rec["env"].value("DEEPSEEK_CONFIG_PATH", Json(nullptr));
    // Written as g + 1 < size so that an empty list or a trailing --config without a value is not
    // read past its end; size - 1 would wrap around for an empty list.
    for (std::size_t g = 0; g + 1 < globals.size(); ++g)
      if (globals[g] == "--config") config_path = globals[g + 1];
    rec["config_path"] = config_path;
    // Null means that no configuration file was copied, whereas an empty string means that the
    // file was there and empty. The tests rely on the difference.
    rec["config"] = fs::exists(standin / "config") ? Json(test::read_file(standin / "config")) : Json(nullptr);
    return rec;
  }
  // Gives nothing for a missing file and for an empty one, which a child leaves when it is killed
  // between creating the file and writing to it. std::stoul would throw on the empty text.
  std::optional<std::uint32_t> read_pid(const std::string& name) const {
    if (!fs::exists(standin / name)) return std::nullopt;
    std::string text = test::read_file(standin / name);
    if (text.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text));
  }
  // False if no pid was recorded, so a check cannot pass merely because the process never started.
  // Otherwise it waits for the process to vanish, since a kill may take a moment to show.
  bool gone(const std::string& name) const {
    auto pid = read_pid(name);
    if (!pid) return false;
    return test::eventually([&] { return !platform::is_process_running(*pid); });
  }
};

// The runs of a Python stand-in (Linux only); those of a scripted one run on
// both systems (DeepseekRun).
class DeepseekPosixRun : public test::PythonStandInTest {};

const char* const kPart = R"({"type": "content", "content": "part"})";
const char* const kOk = R"({"type": "content", "content": "ok"})";

// Reduces each event to one word pair such as "error/running", so that a whole run compares as a
// list. A null status is written as "-" and a missing kind as "?".
std::vector<std::string> kinds_and_statuses(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e["payload"].value("display_kind", "?") + "/" +
                  (e["status"].is_null() ? std::string("-") : e["status"].get<std::string>()));
  return out;
}

// Leaves out the trace lines, so that tests can count the remaining log lines and address them by
// position.
std::vector<std::string> plain_lines(const test::StderrCapture& err) {
  std::vector<std::string> out;
  for (const auto& line : err.lines())
    if (!line.starts_with("connector_trace")) out.push_back(line);
  return out;
}

TEST(DeepseekRun, SuccessfulRunEmitsEachLineAndReturnsTheSession) {
  DeepseekStandIn r;
  // Covers the kinds of line a run has to tell apart. The blank line, the text that is not JSON,
  // "done" and the session capture give no event; the metadata and the two content lines give one
  // each. Standard error adds one more.
  r.scripted(test::RuntimeScript()
                 .out(R"({"type": "metadata", "meta": {"session_id": "  sess-1 ", "status": "running"}})")
                 .out("   ")
                 .write("{\"type\": \"content\", \"content\": \"Hel\"}\r\n")
                 .out(R"({"type": "content", "content": "lo"})")
                 .out("not json")
                 .out(R"({"type": "done"})")
                 .out(R"({"type": "session_capture", "content": "later"})")
                 .err("  warning: slow"));
  test::StderrCapture err;
  auto result = r.run();
  ASSERT_TRUE(result) << result.error().full();
  // The metadata line came first, so its id stands, blanks included, and "later" from the session
  // capture is ignored.
  EXPECT_EQ(*result, "  sess-1 ");

  auto events = r.events();
  // Standard error is reported as one event after the output, and the finishing event comes last
  // with the status "active".
  EXPECT_EQ(kinds_and_statuses(events),
            (std::vector<std::string>{"runtime_event/running", "assistant_delta/running", "assistant_delta/running",
                                      "error/running", "task_finished/active"}));
  for (const auto& e : events) {
    EXPECT_EQ(e["event_type"], "run");
    EXPECT_EQ(e["task_id"], 11);
    // Looks at the last key of the payload: the command id has to be stamped behind all others.
    EXPECT_EQ(std::prev(e["payload"].end()).key(), "connector_command_id");
    EXPECT_EQ(e["payload"]["connector_command_id"], "cmd-7");
  }
  EXPECT_EQ(events[1]["payload"]["content"], "Hel");
  // The leading blanks and the line feed of the standard error text are trimmed, which leaves 13
  // characters, the number logged below.
  EXPECT_EQ(dump_compact(events[3]["payload"]),
            R"({"role":"connector","content":"warning: slow","source":"deepseek-tui-stderr","display_kind":"error",)"
            R"("visibility":"main","title":"本地执行输出","connector_command_id":"cmd-7"})");
  EXPECT_EQ(dump_compact(events[4]["payload"]),
            R"({"role":"connector","source":"deepseek-tui","runtime":"deepseek-tui","content":"","status":"completed",)"
            R"("diagnostic_status":"ready","display_kind":"task_finished","visibility":"hidden",)"
            R"("title":"DeepSeek-TUI completed","connector_command_id":"cmd-7"})");

  Json rec = r.record();
  EXPECT_EQ(rec["argv"], Json({"exec", "--auto", "--output-format", "stream-json", "--", "fix it\nplease"}));
  EXPECT_EQ(rec["prompt"], "fix it\nplease");
  EXPECT_EQ(rec["options"], Json({{"--auto", true}, {"--output-format", "stream-json"}}));
  EXPECT_EQ(rec["cwd"], path_text(fs::canonical(r.workspace)));
  // Each variable under its CODEWHALE_ twin too; the key only where the
  // provider in force reads it.
  Json env = rec["env"];
  // The path differs from run to run, so it is checked by itself and taken out. The rest can then
  // be compared as one fixed text, in which an unexpected variable with a recorded prefix would
  // show up.
  EXPECT_EQ(env["CODEWHALE_CONFIG_PATH"], rec["config_path"]);
  EXPECT_EQ(env["DEEPSEEK_CONFIG_PATH"], rec["config_path"]);
  env.erase("CODEWHALE_CONFIG_PATH");
  env.erase("DEEPSEEK_CONFIG_PATH");
  EXPECT_EQ(dump_compact(env),
            R"({"CODEWHALE_BASE_URL":"https://wb.example/api/coding/llm-gateway/v1","CODEWHALE_MODEL":"deepseek-chat",)"
            R"("CODEWHALE_PROVIDER":"openai","CODEWHALE_STREAM_IDLE_TIMEOUT_SECS":"900","CODEWHALE_TELEMETRY":"false",)"
            R"("DEEPSEEK_BASE_URL":"https://wb.example/api/coding/llm-gateway/v1","DEEPSEEK_MODEL":"deepseek-chat",)"
            R"("DEEPSEEK_PROVIDER":"openai","DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS":"900",)"
            R"("OPENAI_API_KEY":"device-token-1","OPENAI_BASE_URL":"https://wb.example/api/coding/llm-gateway/v1",)"
            R"("OPENAI_MODEL":"deepseek-chat"})");
  // The process registration must be released by the time the run returns; otherwise a later
  // cancel could aim at a pid that is no longer this child.
  EXPECT_EQ(r.sink->tracked(), std::nullopt);
  // The runtime reads a configuration of this run only (empty: no saved key
  // can outrank the one given here), and it is gone afterwards.
  EXPECT_EQ(rec["config"], "");
  // The file's folder was made for this run too, so both have to disappear.
  EXPECT_FALSE(fs::exists(rec["config_path"].get<std::string>()));
  EXPECT_FALSE(fs::exists(fs::path(rec["config_path"].get<std::string>()).parent_path()));

  auto lines = plain_lines(err);
  // One line for the start, six for output lines, one for the exit and one for standard error. The
  // blank output line is not logged.
  ASSERT_EQ(lines.size(), 9u) << err.text();
  EXPECT_EQ(lines[0], "spawning deepseek runtime: " + r.config.runtime.command.value_or("") +
                          " cwd=" + path_text(r.workspace) +
                          " prompt_chars=13 llm_mode=oskel-gateway"
                          " llm_base_url=https://wb.example/api/coding/llm-gateway/v1 model=deepseek-chat");
  EXPECT_EQ(lines[2], "deepseek stdout: 37 chars");  // without its carriage return
  EXPECT_EQ(lines[7], "deepseek exited: exit code: 0");
  EXPECT_EQ(lines[8], "deepseek stderr: 13 chars");
  // The token is handed to the child through its environment and must not show up in the log.
  EXPECT_EQ(err.text().find("device-token-1"), std::string::npos);
}

TEST(DeepseekRun, ResumeSessionGatewayOverrideAndIdleTimeout) {
  DeepseekStandIn r;
  r.scripted(test::RuntimeScript().out(kOk));
  // The override carries a user name, a password and a trailing slash. The child gets the address
  // without the slash but with the credentials, while the log shows them as redacted.
  r.sandbox.env.set("TESSARYN_OSKEL_LLM_GATEWAY_BASE_URL", "https://user:pw@gw.example/v1/");
  // The value is passed on as the parsed number, so the child sees "120" without the plus sign.
  r.sandbox.env.set("DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS", "+120");
  r.sandbox.env.set("TESSARYN_CONNECTOR_RUNTIME_MODEL", "m-1");
  r.session = RuntimeSession{"deepseek-tui", "s-9"};
  test::StderrCapture err;
  ASSERT_TRUE(r.run());
  Json rec = r.record();
  EXPECT_EQ(rec["argv"], Json({"exec", "--auto", "--resume", "s-9", "--output-format", "stream-json", "--",
                               "fix it\nplease"}));
  EXPECT_EQ(rec["options"]["--resume"], "s-9");
  EXPECT_EQ(rec["prompt"], "fix it\nplease");
  EXPECT_EQ(rec["env"]["DEEPSEEK_BASE_URL"], "https://user:pw@gw.example/v1");
  EXPECT_EQ(rec["env"]["OPENAI_MODEL"], "m-1");
  EXPECT_EQ(rec["env"]["DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS"], "120");
  EXPECT_NE(err.text().find("llm_base_url=https://<redacted>@gw.example/v1 model=m-1"), std::string::npos);
  EXPECT_EQ(err.text().find("pw@"), std::string::npos);

  // A session id that would read as an option is no session.
  r.session = RuntimeSession{"deepseek-tui", "--yolo"};
  // The second run overwrites the first one's record. Position 2, straight after "--auto", is
  // where --resume would stand, so finding --output-format there shows that the id was dropped.
  ASSERT_TRUE(r.run());
  EXPECT_EQ(r.record()["argv"][2], "--output-format");
}

// 0.9 sends no ambient key to an endpoint of ours: the run's configuration
// binds it through a variable, and nothing inherited may redirect the run.
TEST(DeepseekRun, TodaysReleaseGetsItsEndpointAndKeyThroughTheRunsConfiguration) {
  // An empty insecure field means that the child must not see the flag at all.
  // globals_after_workspace lists what follows the --config and --workspace pairs, which are the
  // same for each row.
  struct Case {
    const char* name;
    std::string version;
    std::optional<std::string> server_url;
    std::vector<std::string> globals_after_workspace;
    std::optional<std::string> insecure;
  } cases[] = {
      {"0.9.10", "codewhale 0.9.10 (abc1234)", "https://wb.example",
       {"--no-project-config", "--skip-onboarding"}, std::nullopt},
      // --no-project-config came with 0.9.4; plain http off loopback needs the flag.
      {"0.9.3 on plain http", "codewhale 0.9.3 (dev)", "http://wb.lan:8080", {"--skip-onboarding"}, "1"},
      {"0.9.10 on loopback http", "codewhale 0.9.10 (dev)", "http://127.0.0.1:8080", {"--no-project-config",
       "--skip-onboarding"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeepseekStandIn r;
    r.scripted(test::RuntimeScript().out(kOk), c.version);
    r.config.server_url = c.server_url;
    // The quotes in the model name show that it is escaped when it is written into the TOML file.
    r.config.runtime_model = "m \"1\"";
    // These inherited values would redirect the run or swap its key if they got through. The flag
    // for plain http is among them: it has to vanish for https and loopback, and to be replaced by
    // "1" where it is needed.
    for (const char* name : {"CODEWHALE_BASE_URL", "OPENAI_BASE_URL", "DEEPSEEK_BASE_URL", "OPENAI_API_KEY",
                             "DEEPSEEK_API_KEY", "CODEWHALE_API_KEY", "CODEWHALE_ALLOW_INSECURE_HTTP"})
      r.sandbox.env.set(name, "user's own");
    // A provider set by the user must give way to the one that the run's configuration defines.
    r.sandbox.env.set("CODEWHALE_PROVIDER", "deepseek");
    r.session = RuntimeSession{"deepseek-tui", "s-9"};
    test::StderrCapture err;
    auto result = r.run();
    ASSERT_TRUE(result) << result.error().full();
    Json rec = r.record();
    std::vector<std::string> globals = {"--config", rec["config_path"], "--workspace", path_text(r.workspace)};
    globals.insert(globals.end(), c.globals_after_workspace.begin(), c.globals_after_workspace.end());
    EXPECT_EQ(rec["globals"], Json(globals));
    EXPECT_EQ(rec["options"], (Json{{"--auto", true}, {"--sandbox", "danger-full-access"},
                                    {"--output-format", "stream-json"}, {"--resume", "s-9"}}));
    EXPECT_EQ(rec["prompt"], "fix it\nplease");
    const std::string base = *c.server_url + "/api/coding/llm-gateway/v1";
    // The file names the variable that holds the key and not the key itself, so the token is not
    // written to disk. The model appears with its quotes escaped.
    EXPECT_EQ(rec["config"], "provider = \"openai\"\n\n[providers.openai]\nbase_url = \"" + base +
                                 "\"\nmodel = \"m \\\"1\\\"\"\napi_key_env = \"TESSARYN_DEEPSEEK_API_KEY\"\n");
    Json env = rec["env"];
    EXPECT_EQ(env["TESSARYN_DEEPSEEK_API_KEY"], "device-token-1");
    // These must be absent and not merely changed. The flag for plain http is left out of this
    // list because one row expects it to be set.
    for (const char* name : {"CODEWHALE_BASE_URL", "OPENAI_BASE_URL", "DEEPSEEK_BASE_URL", "OPENAI_API_KEY",
                             "DEEPSEEK_API_KEY", "CODEWHALE_API_KEY"})
      EXPECT_FALSE(env.contains(name)) << name;
    EXPECT_EQ(env["CODEWHALE_PROVIDER"], "openai");
    EXPECT_EQ(env["CODEWHALE_TELEMETRY"], "false");
    EXPECT_EQ(env["CODEWHALE_MEMORY"], "false");
    EXPECT_EQ(env["CODEWHALE_CONFIG_PATH"], rec["config_path"]);
    EXPECT_EQ(env["CODEWHALE_STREAM_IDLE_TIMEOUT_SECS"], "900");
    // A key that is missing reads as null, so comparing with null checks that the variable is
    // absent.
    EXPECT_EQ(env["CODEWHALE_ALLOW_INSECURE_HTTP"], c.insecure ? Json(*c.insecure) : Json(nullptr));
    EXPECT_EQ(env["DEEPSEEK_ALLOW_INSECURE_HTTP"], c.insecure ? Json(*c.insecure) : Json(nullptr));
    EXPECT_EQ(err.text().find("device-token-1"), std::string::npos);
  }
}

// The stream names a session by a fingerprint of its id; the next turn
// finds the id again where the runtime keeps its sessions.
TEST(DeepseekRun, ARedactedSessionIsResumedByTheIdTheRuntimeKeeps) {
  // Only the form that redacted_session_ref produces counts as a reference; neither the lookalike
  // with capital letters nor a plain id does.
  EXPECT_TRUE(is_redacted_session_ref(redacted_session_ref("6f1c2d3e-aaaa")));
  EXPECT_FALSE(is_redacted_session_ref("<redacted:0123456789ABCDEF>"));
  EXPECT_FALSE(is_redacted_session_ref("sess-1"));
  DeepseekStandIn r;
  r.scripted(test::RuntimeScript().out(kOk), "codewhale 0.9.10 (abc1234)");
  const fs::path sessions = r.sandbox.dir / "cw-home" / "sessions";
  fs::create_directories(sessions);
  // A second session lies beside the wanted one, so taking just any file would fail. Both files
  // hold only "{}", which means that the id has to come from the file name.
  test::write_file(sessions / "other-id.json", "{}");
  test::write_file(sessions / "6f1c2d3e-aaaa.json", "{}");
  r.sandbox.env.set("CODEWHALE_HOME", path_text(r.sandbox.dir / "cw-home"));
  r.session = RuntimeSession{"deepseek-tui", redacted_session_ref("6f1c2d3e-aaaa")};
  test::StderrCapture err;
  ASSERT_TRUE(r.run());
  EXPECT_EQ(r.record()["options"]["--resume"], "6f1c2d3e-aaaa");

  // Gone: no start at all; the task settles it as a failed resume.
  fs::remove(sessions / "6f1c2d3e-aaaa.json");
  // The first run left this file behind; unless it is removed, the last check could not tell
  // whether a second child started.
  fs::remove(r.standin / "args");
  auto result = r.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "DeepSeek-TUI no longer keeps session " + r.session->runtime_session_id);
  EXPECT_FALSE(fs::exists(r.standin / "args"));
}

TEST(DeepseekRun, WhatTheRuntimeNeedsBeyondTheBasics) {
  // An empty mode or idle field leaves the environment as the fixture prepared it, so only the
  // named setting differs from a plain run.
  struct Case {
    const char* name;
    std::optional<std::string> server_url;
    std::optional<std::string> mode;
    std::optional<std::string> idle;
    std::optional<std::string> insecure;  // DEEPSEEK_ALLOW_INSECURE_HTTP as the child saw it
    std::string idle_seen;
  } cases[] = {
      // The runtime refuses plain http on a host that is not loopback without the flag.
      {"plain http gateway", "http://wb.lan:8080", std::nullopt, std::nullopt, "1", "900"},
      {"https gateway", "https://wb.example", std::nullopt, std::nullopt, std::nullopt, "900"},
      // The local proxy listens on loopback, which the runtime allows anyway.
      {"local proxy", "http://wb.lan:8080", "local-proxy", std::nullopt, std::nullopt, "900"},
      // 0 would be clamped to a one-second idle time-out: the largest value stands for "none".
      {"idle 0", "https://wb.example", std::nullopt, "0", std::nullopt, "3600"},
  };
  for (const auto& c : cases) {
    DeepseekStandIn r;
    r.scripted(test::RuntimeScript().out(kOk));
    r.config.server_url = c.server_url;
    if (c.mode) r.sandbox.env.set("TESSARYN_DEEPSEEK_LLM_MODE", *c.mode);
    if (c.idle) r.sandbox.env.set("DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS", *c.idle);
    test::StderrCapture err;
    ASSERT_TRUE(r.run()) << c.name;
    Json env = r.record()["env"];
    // Expecting null means that the child did not get the flag.
    EXPECT_EQ(env["DEEPSEEK_ALLOW_INSECURE_HTTP"], c.insecure ? Json(*c.insecure) : Json(nullptr)) << c.name;
    EXPECT_EQ(env["DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS"], c.idle_seen) << c.name;
  }
}

TEST_F(DeepseekPosixRun, APromptTooLongForOneArgumentFailsWithItsRealCause) {
  DeepseekStandIn r;
  r.runtime("out({'type': 'content', 'content': 'ok'})\n");
  // Built by hand because run() has a fixed prompt. 200 * 1024 gives the 204800 bytes named in the
  // message, well over the 131071 that fit into one argument; on Linux the terminating NUL takes
  // the last byte of the 131072 allowed.
  RuntimeRunRequest request{.config = r.config, .provider = runtime_provider_in_force(r.config.runtime.provider),
                            .workspace_path = r.workspace.string(), .task_id = 11,
                            .prompt = std::string(200 * 1024, 'p'), .connector_command_id = r.command_id,
                            .link = r.ends.link,
                            .sink = r.sink};
  test::StderrCapture err;
  auto result = run_task_runtime(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(),
            "the prompt is 204800 bytes, too long for DeepSeek-TUI, which takes it as one command-line argument of "
            "at most 131071 bytes");
  // The failure class is derived from the error text alone, so rewording the message can change
  // the class.
  EXPECT_EQ(classify_runtime_failure(result.error().full()), "exec_failed");
  // A --version call leaves no record, so a missing file shows that the exec command line was
  // never run.
  EXPECT_FALSE(fs::exists(r.standin / "record.json"));
}

// The run's error carries the outer message to the task's failure event;
// what kept the runtime from starting is on standard error.
TEST_F(DeepseekPosixRun, AFailedStartNamesItsCauseOnStandardError) {
  DeepseekStandIn r;
  r.runtime("out({'type': 'content', 'content': 'ok'})\n");
  // The length 6 is given explicitly because the string would otherwise end at the NUL. An
  // argument cannot carry that character, so the start has to fail.
  RuntimeRunRequest request{.config = r.config, .provider = runtime_provider_in_force(r.config.runtime.provider),
                            .workspace_path = r.workspace.string(), .task_id = 11,
                            .prompt = std::string("fix\0it", 6), .connector_command_id = r.command_id,
                            .link = r.ends.link,
                            .sink = r.sink};
  test::StderrCapture err;
  auto result = run_task_runtime(request);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().plain().starts_with("failed to spawn deepseek-tui exec in '")) << result.error().plain();
  // The plain text holds the outer message only; the NUL is named in the single cause beneath it.
  ASSERT_EQ(result.error().causes().size(), 1u);
  EXPECT_TRUE(result.error().causes()[0].ends_with("holds a NUL character")) << result.error().full();
  const auto lines = plain_lines(err);
  // The log must hold the message and its cause together as a line of its own.
  EXPECT_NE(std::find(lines.begin(), lines.end(), result.error().full()), lines.end()) << err.text();
  EXPECT_FALSE(fs::exists(r.standin / "record.json"));
}

TEST(DeepseekRun, FailedRunsTable) {
  using test::RuntimeScript;
  // Linux names the signal; Windows ends a process with an exit code.
  const std::string killed =
      platform::platform_name() == "windows" ? "exit code: 9" : "signal: 9 (SIGKILL)";
  // A bad exit is named first and the reason reported by the runtime is added behind it: exit code
  // 3 after the error "quota" gives "deepseek-tui exited with exit code: 3: quota". With exit code
  // 0 the reported failure alone decides. A partial-output event is expected only in rows that
  // print content, since otherwise there is nothing to save.
  struct Case {
    const char* name;
    RuntimeScript body;
    std::string error;
    std::optional<std::string> partial_reason;  // none: no partial-output event
  } cases[] = {
      {"exit code wins over a reported failure",
       RuntimeScript()
           .out(R"({"type": "content", "content": "half "})")
           .out(R"({"type": "error", "error": "quota"})")
           .exit(3),
       "deepseek-tui exited with exit code: 3: quota", "runtime_exit_failed"},
      {"error line without text, exit 0",
       RuntimeScript()
           .out(R"({"type": "content", "content": "half"})")
           .out(R"({"type": "error"})")
           .out(R"({"type": "content", "content": "!"})"),
       "deepseek-tui reported failure: DeepSeek runtime error", "runtime_reported_failure"},
      {"failed status with a null error",
       RuntimeScript().out(R"({"type": "metadata", "meta": {"status": "failed", "error": null, "message": "m"}})"),
       "deepseek-tui reported failure: failed", std::nullopt},
      {"interrupted turn that exits 0",
       RuntimeScript()
           .out(R"({"type": "content", "content": "half"})")
           .out(R"({"type": "metadata", "meta": {"status": "interrupted"}})"),
       "deepseek-tui reported failure: interrupted", "runtime_reported_failure"},
      {"failed status with a long error, cut as content is",
       RuntimeScript().out(dump_compact(
           Json{{"type", "metadata"}, {"meta", {{"status", "failed"}, {"error", std::string(9000, 'w')}}}})),
       "deepseek-tui reported failure: " + std::string(4000, 'w') + "\n...[truncated]", std::nullopt},
      {"death by a kill", RuntimeScript().out(R"({"type": "content", "content": "x"})").killed(),
       "deepseek-tui exited with " + killed, "runtime_exit_failed"},
  };
  for (const auto& c : cases) {
    DeepseekStandIn r;
    r.scripted(c.body);
    test::StderrCapture err;
    auto result = r.run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().full(), c.error) << c.name;
    auto events = r.events();
    // Guards the call to back() below. Rows without content still have an event, made from their
    // metadata line.
    ASSERT_FALSE(events.empty()) << c.name;
    const Json& last = events.back()["payload"];
    // A failed run must not announce that it finished.
    EXPECT_NE(last["display_kind"], "task_finished") << c.name;
    if (c.partial_reason) {
      EXPECT_EQ(last["display_kind"], "partial_output_saved") << c.name;
      EXPECT_EQ(last["reason"], *c.partial_reason) << c.name;
      EXPECT_TRUE(events.back()["status"].is_null()) << c.name;
    } else {
      EXPECT_NE(last["display_kind"], "partial_output_saved") << c.name;
    }
  }
}

TEST(DeepseekRun, ReadErrorAndJournalFailureKillTheChild) {
  {
    DeepseekStandIn r;
    // The child hangs after the bad line, so it would stay alive if the run merely returned. That
    // makes the check of its pid below proof of a kill.
    r.scripted(test::RuntimeScript().out(kPart).write("bad \xff\n").hang());
    test::StderrCapture err;
    auto result = r.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "failed to read deepseek stdout: stream did not contain valid UTF-8");
    // The text before the bad line was sent as a normal event; after a read error neither a
    // partial-output event nor a finishing one follows.
    EXPECT_EQ(kinds_and_statuses(r.events()), std::vector<std::string>{"assistant_delta/running"});
    EXPECT_TRUE(r.gone("pid"));
    EXPECT_EQ(r.sink->tracked(), std::nullopt);
  }
  {
    DeepseekStandIn r;
    r.scripted(test::RuntimeScript().out(kPart).hang());
    // The very first event fails here, and the run has to stop its hanging child before it returns
    // the sink's error.
    r.sink->fail_emits("failed to open journal");
    test::StderrCapture err;
    auto result = r.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().plain(), "failed to open journal");
    EXPECT_TRUE(r.gone("pid"));
  }
}

TEST(DeepseekRun, CancelWhileRunningKillsTheTreeAndSavesThePartialOutput) {
  DeepseekStandIn r;
  r.scripted(test::RuntimeScript()
                 .out(R"({"type": "metadata", "meta": {"session_id": "s-5"}})")
                 .grandchild_holding_streams(r.standin / "grandchild")
                 .out(R"({"type": "content", "content": "half an answer"})")
                 .hang());
  test::StderrCapture err;
  // Only a starting value: the thread overwrites it, and it is read again only after join(), so it
  // needs no lock.
  RuntimeRunResult result = fail("not run");
  std::thread run([&] { result = r.run(); });
  // Waits for the metadata and the content event. A cancel before the content arrived would leave
  // no partial output to save.
  test::eventually([&] { return r.events().size() >= 2; });
  ASSERT_EQ(r.events().size(), 2u);
  // Tells whether a process was registered at that moment. The value is kept and checked only
  // after the join, so the thread is finished first.
  const bool process_found = r.sink->cancel();
  run.join();
  EXPECT_TRUE(process_found);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "task cancelled by user");
  auto events = r.events();
  // The two events from before the cancel and the saved partial output; no finishing event
  // follows.
  ASSERT_EQ(events.size(), 3u);
  const Json& saved = events[2]["payload"];
  EXPECT_EQ(saved["reason"], "task_cancelled");
  EXPECT_EQ(saved["partial_output"], "half an answer");
  EXPECT_EQ(saved["session_id"], "s-5");
  EXPECT_TRUE(r.gone("pid"));
  // The grandchild holds the child's streams open, so ending the child alone would not be enough:
  // the whole tree has to go.
  EXPECT_TRUE(r.gone("grandchild"));
}

TEST(DeepseekRun, CancelBeforeRegistrationStopsTheChildAtOnce) {
  DeepseekStandIn r;
  r.scripted(test::RuntimeScript().out(R"({"type": "content", "content": "never shown"})").hang());
  (void)r.sink->cancel();
  test::StderrCapture err;
  auto result = r.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "task cancelled by user");
  // The body's content line must not become an event, even if the child managed to print it before
  // it was killed.
  EXPECT_TRUE(r.events().empty());
  // Killed at registration, usually before it could even write its pid, or
  // between making the file and writing it.
  EXPECT_TRUE(!r.read_pid("pid") || r.gone("pid"));
}

TEST(DeepseekRun, HeavyStandardErrorAndAGrandchildHoldingItDoNotStallTheRun) {
  DeepseekStandIn r;
  // A million bytes do not fit into a pipe, so the child gets to its content line only if standard
  // error is drained while it runs. The sleeper then keeps that stream open after the exit, so
  // waiting for its end would hold up the run.
  r.scripted(test::RuntimeScript()
                 .err(std::string(1000000, 'e'))
                 .out(R"({"type": "content", "content": "done"})")
                 .sleeper_stderr(r.standin / "grandchild"));
  test::StderrCapture err;
  auto result = r.run();
  ASSERT_TRUE(result) << result.error().full();
  auto events = r.events();
  // The content, the standard error text and the finishing event, in that order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["payload"]["content"], std::string(4000, 'e') + "\n...[truncated]");
  // What is kept of it is told with the whole length.
  EXPECT_NE(err.text().find(" chars kept of 1000001 bytes"), std::string::npos) << err.text();
}

TEST(DeepseekRun, NothingStartsWithoutAnExecutableOrAGatewayAddress) {
  {
    DeepseekStandIn r;
    test::StderrCapture err;
    auto result = r.run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().plain().starts_with("Tessaryn Connector installation is incomplete"));
    // Not even the line that announces a start is logged.
    EXPECT_EQ(plain_lines(err), std::vector<std::string>{});
  }
  {
    // The executable exists here, but the run has neither a server address nor a token, so it must
    // fail before the child writes its pid.
    DeepseekStandIn r;
    r.scripted(test::RuntimeScript().out(R"({"type": "content", "content": "x"})"));
    r.config.server_url.reset();
    r.config.token.reset();
    test::StderrCapture err;
    auto result = r.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "connector has no server_url for Oskel LLM Gateway");
    EXPECT_FALSE(fs::exists(r.standin / "pid"));
  }
}

TEST_F(DeepseekPosixRun, LocalProxyModeRelaysTheModelCallsOfItsOwnRun) {
  DeepseekStandIn r;
  // The stand-in asks its model once through the endpoint it was given and
  // prints the answer as its output.
  r.runtime(R"(
import urllib.request
body = json.dumps({"model": "m", "messages": [{"role": "user", "content": "ping"}], "stream": False}).encode()
req = urllib.request.Request(os.environ["OPENAI_BASE_URL"] + "/chat/completions", data=body, method="POST",
                             headers={"Authorization": "Bearer " + os.environ["OPENAI_API_KEY"],
                                      "Content-Type": "application/json"})
answer = json.load(urllib.request.urlopen(req, timeout=20))
out({"type": "content", "content": answer["choices"][0]["message"]["content"]})
)");
  // The short spelling selects the same mode that the log calls "local-proxy".
  r.sandbox.env.set("TESSARYN_DEEPSEEK_LLM_MODE", "local");
  // The server's side: answer every llm.request that the run's proxy sends.
  std::atomic<bool> stop{false};
  // Written by the server thread and read by the test, hence atomic like the stop flag.
  std::atomic<int> answered{0};
  std::thread server([&] {
    while (!stop) {
      // The short time-out lets the loop notice the stop flag when no message arrives.
      auto message = r.ends.receiver.recv_timeout(50ms);
      if (!message) continue;
      auto json = parse_json(message->json_text);
      if (!json || json->value("type", "") != "llm.request") continue;
      std::string id = (*json)["request_id"];
      llm_proxy::route_llm_response(*r.pending_llm, Json{{"type", "llm.response.delta"}, {"request_id", id}, {"delta", "pong"}});
      llm_proxy::route_llm_response(*r.pending_llm, Json{{"type", "llm.response.done"}, {"request_id", id}});
      ++answered;
    }
  });
  test::StderrCapture err;
  auto first = r.run();
  // Read before the second run, which overwrites the record.
  Json env1 = r.record()["env"];
  auto second = r.run();
  Json env2 = r.record()["env"];
  // The thread is stopped and joined before the first ASSERT, because a failing one returns from
  // the test at once and a thread that is still joinable would end the program.
  stop = true;
  server.join();
  ASSERT_TRUE(first) << first.error().full();
  ASSERT_TRUE(second) << second.error().full();
  // One model call for each of the two runs.
  EXPECT_EQ(answered, 2);
  auto events = r.events();
  // Each run adds its content event and its finishing event to the shared sink.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["payload"]["content"], "pong");

  std::string base = env1["OPENAI_BASE_URL"];
  EXPECT_TRUE(std::regex_match(base, std::regex(R"(http://127\.0\.0\.1:[0-9]+/v1)"))) << base;
  EXPECT_EQ(env1["DEEPSEEK_BASE_URL"], base);
  EXPECT_FALSE(env1.contains("DEEPSEEK_API_KEY"));
  // The child gets a key made for its run instead of the device token, and the second run gets a
  // different one. Neither the key nor the token's use should spread beyond the run.
  EXPECT_NE(env1["OPENAI_API_KEY"], "device-token-1");
  EXPECT_NE(env1["OPENAI_API_KEY"], env2["OPENAI_API_KEY"]);
  EXPECT_NE(err.text().find("llm_mode=local-proxy llm_base_url=" + base), std::string::npos);
  EXPECT_EQ(err.text().find(env1["OPENAI_API_KEY"].get<std::string>()), std::string::npos);

  // Each run stopped its proxy: the port no longer takes connections.
  auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  // The port is the number after the last colon; std::stoi stops at the slash that follows it. The
  // check is repeated for a while because the listener may take a moment to close.
  EXPECT_TRUE(test::eventually([&] { return !llm_proxy::connect_loopback(port); }));
}

}  // namespace
}  // namespace tc
