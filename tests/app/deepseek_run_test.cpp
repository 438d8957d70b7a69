// DeepSeek-TUI tasks through the built binary and the fake workbench: the
// runtime as it ships today (codewhale 0.9, scripted), and a 0.8 one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>
#include <system_error>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/unicode.h"
#include "platform/host.h"
#include "run_loop_fixture.h"
#include "support/scripted_runtime.h"

namespace tc {
namespace {

using namespace run_loop_fixture;
namespace fs = std::filesystem;

constexpr const char* kToday = "codewhale 0.9.10 (abc1234)";

// A connector home with one authorized project and a DeepSeek-TUI stand-in;
// the stand-in's scripts may keep its arguments in `args`, its starts in
// `starts`.
struct DeepseekHome : Home {
  fs::path project = dir / "project";
  fs::path args = dir / "args.txt";
  fs::path starts = dir / "starts";

  explicit DeepseekHome(const FakeWorkbench& fake) : Home(fake.base_url()) { fs::create_directories(project); }

  // The runtime, bin/`name`.
  void runtime(const FakeWorkbench& fake, const std::string& name, const test::RuntimeScript& script,
               bool local_proxy = false) {
    configure(fake, test::write_runtime(dir / "bin" / name, script), local_proxy);
  }
  // DeepSeek-TUI as the runtime, at `command` or, without one, searched for.
  void configure(const FakeWorkbench& fake, const std::optional<fs::path>& command, bool local_proxy = false) {
    Json doc = config_doc(fake.base_url());
    doc["workspaces"] = Json::array({{{"label", "project"}, {"path", project.string()}, {"fingerprint", "sha256:p"}}});
    doc["runtime"] = {{"provider", "deepseek-tui"}};
    if (command) doc["runtime"]["command"] = command->string();
    if (local_proxy) doc["runtime"]["env"] = {{"TESSARYN_DEEPSEEK_LLM_MODE", "local-proxy"}};
    test::write_file(config, dump_pretty(doc));
  }

  // The tasks' starts, each awaited to its closing acknowledgement with
  // status `closing`; the model calls the proxy relays are answered "ok".
  Json script(const std::vector<Json>& starts, const std::string& closing = "completed",
              Json extra = Json::object()) const {
    Json steps = Json::array({{{"op", "expect"}, {"contains", "\"journal.sync\""}}});
    for (const auto& start : starts) {
      steps.push_back({{"op", "json"}, {"message", start}});
      steps.push_back({{"op", "expect"},
                       {"contains", "\"connector_command_id\":\"" + start["connector_command_id"].get<std::string>() +
                                        "\",\"status\":\"" + closing + "\""},
                       {"timeout_ms", 30000}});
    }
    steps.push_back({{"op", "close"}, {"code", 1000}});
    Json websocket = {{"steps", steps},
                      {"replies", {{"llm.request",
                                    {{{"type", "llm.response.delta"}, {"request_id", "{request_id}"}, {"delta", "ok"}},
                                     {{"type", "llm.response.done"}, {"request_id", "{request_id}"}}}}}}};
    Json s = ws_script(*this, websocket);
    s.update(extra);
    return s;
  }

  std::vector<std::string> acks() const {
    std::vector<std::string> out;
    for (auto& m : sent_messages())
      if (m["type"] == "task.command.ack") out.push_back(m.value("status", ""));
    return out;
  }
  // The payloads of the task events sent.
  std::vector<Json> payloads() const {
    std::vector<Json> out;
    for (auto& m : sent_messages())
      if (m["type"] == "task.event") out.push_back(m["payload"]);
    return out;
  }
  std::vector<std::string> contents_of(const std::string& display_kind) const {
    std::vector<std::string> out;
    for (auto& p : payloads())
      if (p.value("display_kind", "") == display_kind && p["content"].is_string()) out.push_back(p["content"]);
    return out;
  }
  std::vector<std::string> runtime_args() const {
    std::vector<std::string> out;
    if (!fs::exists(args)) return out;
    // One argument a line; the prompt's own line breaks make more lines, after the others.
    const std::string text = test::read_file(args);
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }
};

Json task_start(const std::string& command_id, Json extra = Json::object()) {
  Json start = {{"type", "task.start"}, {"task_id", 77}, {"connector_command_id", command_id},
                {"workspace_fingerprint", "sha256:p"}, {"prompt", "fix it"}};
  start.update(extra);
  return start;
}

bool has(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

TEST_F(RunLoop, TodaysDeepseekCompletesInBothModelCallModesWithTheRightBearer) {
  struct Case {
    const char* name;
    bool local_proxy;
    std::map<std::string, std::string> user_env;  // the connector's own environment
  } cases[] = {
      {"gateway", false, {}},
      {"local proxy", true, {}},
      // A user's own variables name another endpoint, key and provider.
      {"gateway, user variables",
       false,
       {{"CODEWHALE_BASE_URL", "http://127.0.0.1:9/v1"}, {"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"},
        {"CODEWHALE_PROVIDER", "deepseek"}, {"CODEWHALE_MODEL", "other"}, {"OPENAI_API_KEY", "user-key"},
        {"CODEWHALE_CONFIG_PATH", "/nowhere/config.toml"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorkbench fake;
    DeepseekHome home(fake);
    home.runtime(fake, "codewhale", test::RuntimeScript().version(kToday).args_to(home.args).codewhale_exec("0.9.10"),
                 c.local_proxy);
    fake.set_script(home.script({task_start("cmd-1")}, "completed", {{"gateway", {{"bearer", kToken}}}}));
    test::RunOptions o;
    o.env = c.user_env;
    auto r = home.run({"run", "--once"}, &fake, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log) << r.err;
    expect_no_token(r);
    EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
    EXPECT_EQ(home.contents_of("assistant_delta"), std::vector<std::string>{"turn 1"}) << r.err;

    auto calls = fake.requests_to("POST", "/api/coding/llm-gateway/v1/chat/completions");
    std::size_t relayed = 0;
    for (auto& m : home.sent_messages()) relayed += m["type"] == "llm.request";
    if (c.local_proxy) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(relayed, 1u);
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
      EXPECT_EQ(relayed, 0u);
    }
    auto args = home.runtime_args();
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[0], "--config");
    EXPECT_TRUE(has(args, "--no-project-config"));
    auto sandbox = std::find(args.begin(), args.end(), "--sandbox");
    ASSERT_NE(sandbox, args.end());
    EXPECT_EQ(sandbox[1], "danger-full-access");
    EXPECT_FALSE(has(args, kToken));
  }
}

TEST_F(RunLoop, TodaysDeepseekContinuesItsOwnSessionOnTheNextTurn) {
  FakeWorkbench fake;
  DeepseekHome home(fake);
  home.runtime(fake, "codewhale",
               test::RuntimeScript().version(kToday).args_to(home.args).tally(home.starts).codewhale_exec("0.9.10"));
  fake.set_script(home.script({task_start("cmd-1"), task_start("cmd-2")}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log) << r.err;
  EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed", "running", "completed"})) << r.err;
  // One start a turn, the second in the session of the first.
  EXPECT_EQ(home.contents_of("assistant_delta"), (std::vector<std::string>{"turn 1", "turn 2"})) << r.err;
  EXPECT_EQ(test::read_file(home.starts), "x\nx\n");
  EXPECT_TRUE(home.contents_of("runtime_session_resume_failed").empty());
  std::vector<std::string> bound;
  for (auto& p : home.payloads())
    if (p.value("display_kind", "") == "runtime_session_bound") bound.push_back(p["runtime_session_id"]);
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_TRUE(bound[0].starts_with("<redacted:")) << bound[0];
  EXPECT_EQ(bound[1], bound[0]);
  // The reference is never what the runtime is asked to load.
  auto args = home.runtime_args();
  auto resume = std::find(args.begin(), args.end(), "--resume");
  ASSERT_NE(resume, args.end());
  ASSERT_NE(resume + 1, args.end());
  EXPECT_FALSE(resume[1].starts_with("<redacted")) << resume[1];
}

// A session the runtime no longer keeps is no failed launch: the turn is
// settled as a failed resume, which the server sends again in full.
TEST_F(RunLoop, TodaysDeepseekSessionThatIsGoneRunsTheTurnFresh) {
  FakeWorkbench fake;
  DeepseekHome home(fake);
  home.runtime(fake, "codewhale", test::RuntimeScript().version(kToday).tally(home.starts).codewhale_exec("0.9.10"));
  Json gone = {{"runtime_session", {{"runtime_provider", "deepseek-tui"}, {"runtime_session_id", "<redacted:0123456789abcdef>"}}}};
  Json again = {{"runtime_session", {{"mode", "fresh_recovery"}}}};
  fake.set_script(home.script({task_start("cmd-1", gone), task_start("cmd-2", again)}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log) << r.err;
  EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed", "running", "completed"})) << r.err;
  EXPECT_EQ(home.contents_of("runtime_session_resume_failed").size(), 1u);
  EXPECT_EQ(test::read_file(home.starts), "x\n");
  EXPECT_EQ(home.contents_of("assistant_delta"), std::vector<std::string>{"turn 1"}) << r.err;
}

// The outcome is the exit status and the terminal metadata; an error line
// may be a warning the runtime recovered from.
TEST_F(RunLoop, TodaysDeepseekOutcomeComesFromTheExitAndTheTerminalMetadata) {
  auto line = [](Json fields) {
    fields["schema"] = "codewhale.exec-stream";
    fields["schema_version"] = 1;
    return dump_compact(fields);
  };
  auto meta = [&](Json m) { return line({{"type", "metadata"}, {"meta", std::move(m)}}); };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int exit_code;
    std::string ack;
    std::string failure;  // the failure event's content
  } cases[] = {
      {"a warning, then a completed turn",
       {line({{"type", "error"}, {"error", "stream stalled; retrying"}}), line({{"type", "content"}, {"content", "done"}}),
        meta({{"status", "completed"}}), line({{"type", "done"}})},
       0, "completed", ""},
      {"failed, the reason in the metadata",
       {line({{"type", "error"}, {"error", "retrying"}}), line({{"type", "error"}, {"error", "quota exceeded"}}),
        meta({{"status", "failed"}, {"error", "model quota exceeded for this key"}}), line({{"type", "done"}})},
       1, "failed",
       "DeepSeek-TUI execution failed: deepseek-tui exited with exit code: 1: model quota exceeded for this key"},
      {"failed, the stream ended without metadata",
       {line({{"type", "error"}, {"error", "retrying"}}), line({{"type", "error"}, {"error", "stream ended early"}})},
       1, "failed", "DeepSeek-TUI execution failed: deepseek-tui exited with exit code: 1: stream ended early"},
      {"a network failure",
       {meta({{"status", "failed"}, {"error", "request timed out"}, {"error_category", "network"}})},
       75, "failed",
       "DeepSeek-TUI execution failed: deepseek-tui exited with exit code: 75, a network or time-out failure: "
       "request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorkbench fake;
    DeepseekHome home(fake);
    test::RuntimeScript script;
    script.version(kToday);
    for (const auto& l : c.lines) script.out(l);
    script.exit(c.exit_code);
    home.runtime(fake, "codewhale", script);
    fake.set_script(home.script({task_start("cmd-1")}, c.ack));
    auto r = home.run({"run", "--once"}, &fake);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", c.ack})) << r.err;
    std::vector<std::string> failures;
    for (auto& m : home.sent_messages())
      if (m["type"] == "task.event" && m["status"] == "failed") failures.push_back(m["payload"]["content"]);
    EXPECT_EQ(failures, c.failure.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failure});
  }
}

// The server's user information is the connector's to send, never a
// runtime's to hold: the gateway it is given names the server without it.
TEST_F(RunLoop, TodaysDeepseekIsGivenTheGatewayWithoutTheServersUserInformation) {
  FakeWorkbench fake;
  DeepseekHome home(fake);
  const fs::path given = home.dir / "given-config.toml";
  const fs::path env = home.dir / "env.json";
  home.runtime(fake, "codewhale",
               test::RuntimeScript()
                   .version(kToday)
                   .args_to(home.args)
                   .env_file_to("CODEWHALE_CONFIG_PATH", given)
                   .env_to(env, "OPENAI_,DEEPSEEK_,CODEWHALE_")
                   .codewhale_exec("0.9.10"));
  Json doc = *parse_json(test::read_file(home.config));
  std::string server = fake.base_url();
  server.insert(server.find("://") + 3, "user:pass@");
  doc["server_url"] = server;
  home.write_config(doc);
  fake.set_script(home.script({task_start("cmd-1")}, "completed", {{"gateway", {{"bearer", kToken}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
  EXPECT_EQ(fake.requests_to("POST", "/api/coding/llm-gateway/v1/chat/completions").size(), 1u) << r.err;
  const std::string config_text = test::read_file(given);
  EXPECT_NE(config_text.find(fake.base_url() + "/api/coding/llm-gateway/v1"), std::string::npos) << config_text;
  for (const std::string& text : {config_text, test::read_file(env), test::read_file(home.args)})
    EXPECT_EQ(text.find("user:pass"), std::string::npos) << text;
}

// A 0.8 release keeps the command line and the variables it always had.
TEST_F(RunLoop, DeepseekOfTheOldNameStillRunsAsBefore) {
  FakeWorkbench fake;
  DeepseekHome home(fake);
  home.runtime(fake, "deepseek-tui", test::RuntimeScript().version("deepseek-tui 0.8.40").args_to(home.args).model_call());
  fake.set_script(home.script({task_start("cmd-1")}, "completed", {{"gateway", {{"bearer", kToken}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
  auto args = home.runtime_args();
  args.resize(std::min<std::size_t>(args.size(), 5));
  EXPECT_EQ(args, (std::vector<std::string>{"exec", "--auto", "--output-format", "stream-json", "--"}));
  auto calls = fake.requests_to("POST", "/api/coding/llm-gateway/v1/chat/completions");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
  auto answers = home.contents_of("assistant_delta");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200")) << answers[0];
}

const bool kWindows = platform::platform_name() == "windows";

// Each relative setting names a runtime in the folder the connector starts
// in and, the same way, one in the repository the task works on, which the
// run changes into: neither is started. The runtime found is the real one,
// in a later place: ~/.bun/bin on Linux, %LOCALAPPDATA%\Microsoft\WinGet\Links
// on Windows (whose profile folder is the system's, not the test's).
TEST_F(RunLoop, NothingInTheWorkspaceIsStartedAsDeepseek) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // the connector's own
    std::string relative;                    // where the relative setting points, from either folder
    bool set_command = false;                // `runtime set --command RELATIVE` first
  } linux_cases[] = {
      {"runtime set --command", {}, "tools/codewhale", true},
      {"CARGO_HOME", {{"CARGO_HOME", "."}}, "bin/codewhale"},
      {"NPM_CONFIG_PREFIX", {{"NPM_CONFIG_PREFIX", "rel"}}, "rel/bin/codewhale"},
      {"NVM_DIR", {{"NVM_DIR", "nvm"}}, "nvm/versions/node/v20.0.0/bin/codewhale"},
      {"HOMEBREW_PREFIX", {{"HOMEBREW_PREFIX", "brew"}}, "brew/bin/codewhale"},
      {"DEEPSEEK_TUI_BIN", {{"DEEPSEEK_TUI_BIN", "bin/codewhale"}}, "bin/codewhale"},
      // The run's configuration file: a relative folder the runtime cannot read from the workspace.
      {"TMPDIR", {{"TMPDIR", "tmp"}}, "", true},
  }, windows_cases[] = {
      {"runtime set --command", {}, "tools/codewhale", true},
      {"CARGO_HOME", {{"CARGO_HOME", "."}}, "bin/codewhale"},
      {"APPDATA", {{"APPDATA", "rel"}}, "rel/npm/codewhale"},
      {"NVM_SYMLINK", {{"NVM_SYMLINK", "nvm"}}, "nvm/codewhale"},
      {"DEEPSEEK_TUI_BIN", {{"DEEPSEEK_TUI_BIN", "bin\\codewhale.exe"}}, "bin/codewhale"},
      {"TMP", {{"TMP", "tmp"}, {"TEMP", "tmp"}}, "", true},
  };
  for (const auto& c : kWindows ? std::span<const Case>(windows_cases) : std::span<const Case>(linux_cases)) {
    SCOPED_TRACE(c.name);
    FakeWorkbench fake;
    DeepseekHome home(fake);
    const fs::path cwd = home.dir / "cwd";
    fs::create_directories(cwd / "tmp");
    fs::create_directories(home.project / "tmp");
    const fs::path decoy_ran = home.dir / "decoy-ran";
    const auto decoy = test::RuntimeScript().version(kToday).touch(decoy_ran).exit(1);
    const auto real = test::RuntimeScript().version(kToday).codewhale_exec("0.9.10");
    const std::string relative = c.relative.empty() ? "tools/codewhale" : c.relative;
    const fs::path in_cwd = test::write_runtime(cwd / relative, c.set_command ? real : decoy);
    test::write_runtime(home.project / relative, decoy);
    test::RunOptions o;
    o.env = c.env;
    if (kWindows) {
      o.env["LOCALAPPDATA"] = (home.dir / "local").string();
      test::write_runtime(home.dir / "local/Microsoft/WinGet/Links/codewhale", real);
    } else {
      test::write_runtime(home.dir / ".bun/bin/codewhale", real);
    }
    home.configure(fake, std::nullopt);
    o.cwd = cwd;
    if (c.set_command) {
      const std::string given = fs::relative(in_cwd, cwd).string();
      auto set = home.run({"runtime", "set", "--provider", "deepseek-tui", "--command", given}, nullptr, o);
      ASSERT_EQ(set.exit_code, 0) << set.err;
      const std::string stored = parse_json(test::read_file(home.config))->at("runtime").at("command");
      EXPECT_EQ(path_from_utf8(stored), in_cwd.lexically_normal());
    }
    fake.set_script(home.script({task_start("cmd-1")}, "completed", {{"gateway", {{"bearer", kToken}}}}));
    auto r = home.run({"run", "--once"}, &fake, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
    EXPECT_FALSE(fs::exists(decoy_ran));
  }
}

// The folders of runs whose connector was killed go at the next start;
// one that a running connector holds stays, and so does a link by such a
// name, with what it points at.
TEST_F(RunLoop, StaleDeepseekFoldersGoAtStartWhileHeldOnesStay) {
  test::TempDir temp;
  std::error_code ec;
  fs::last_write_time(temp.path(), fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
  // MinGW's library sets no folder's time.
  if (ec) GTEST_SKIP() << "cannot age a folder here: " << ec.message();
  const std::map<std::string, std::string> env =
      kWindows ? std::map<std::string, std::string>{{"TMP", temp.path().string()}, {"TEMP", temp.path().string()}}
               : std::map<std::string, std::string>{{"TMPDIR", temp.path().string()}};
  auto run_folders = [&] {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(temp.path()))
      if (e.path().filename().string().starts_with("tessaryn-deepseek-") && !fs::is_symlink(e.path()))
        out.push_back(e.path());
    return out;
  };
  // Past the time a new folder is given before it counts as left behind.
  auto age_all = [&] {
    for (auto& f : run_folders()) fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
  };
  auto one_task = [&] {
    FakeWorkbench fake;
    DeepseekHome home(fake);
    home.runtime(fake, "codewhale", test::RuntimeScript().version(kToday).codewhale_exec("0.9.10"));
    fake.set_script(home.script({task_start("cmd-1")}, "completed", {{"gateway", {{"bearer", kToken}}}}));
    test::RunOptions o;
    o.env = env;
    auto r = home.run({"run", "--once"}, &fake, o);
    EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
  };
  // Left by an older connector (no in-use file) and by a killed one (nobody holds it).
  test::write_file(temp / "tessaryn-deepseek-old001/config.toml", "base_url = \"x\"\n");
  test::write_file(temp / "tessaryn-deepseek-kil001/.in-use", "");
  test::write_file(temp / "outside/keep.txt", "keep");
  const bool linked = !kWindows;  // Wine makes no links a test can rely on
  if (linked) fs::create_directory_symlink(temp / "outside", temp / "tessaryn-deepseek-link01");

  // A connector in the middle of a run, its runtime waiting.
  FakeWorkbench busy_fake;
  DeepseekHome busy(busy_fake);
  const fs::path started = busy.dir / "started", kill = busy.dir / "kill";
  busy.runtime(busy_fake, "codewhale",
               test::RuntimeScript().version(kToday).touch(started).wait_for(busy.dir / "never").exit(0));
  busy_fake.set_script(busy.script({task_start("cmd-1")}));
  test::RunOptions busy_options;
  busy_options.env = env;
  busy_options.stop_when = [&](const test::RunResult&) { return fs::exists(kill); };
  std::thread connector([&] { (void)busy.run({"run", "--once"}, &busy_fake, busy_options); });
  const bool running = test::eventually([&] { return fs::exists(started); });
  EXPECT_TRUE(running);
  std::vector<fs::path> held;
  for (auto& f : run_folders())
    if (fs::exists(f / "config.toml") && !f.filename().string().ends_with("old001")) held.push_back(f);
  age_all();

  one_task();
  EXPECT_EQ(run_folders(), held);
  EXPECT_EQ(test::read_file(temp / "outside/keep.txt"), "keep");
  if (linked) {
    EXPECT_TRUE(fs::is_symlink(temp / "tessaryn-deepseek-link01"));
  }

  // Killed mid-run, it leaves its folder; the next start removes it.
  test::write_file(kill, "");
  connector.join();
  EXPECT_EQ(run_folders(), held);
  age_all();
  one_task();
  EXPECT_TRUE(run_folders().empty());
  EXPECT_EQ(test::read_file(temp / "outside/keep.txt"), "keep");
}

// The key the runtime uses is the one its configuration binds, and the run's
// calls to the proxy on loopback never go through the user's own proxy.
TEST_F(RunLoop, DeepseekGetsNoUserKeyAndReachesItsProxyDirectly) {
  FakeWorkbench fake;
  DeepseekHome home(fake);
  const fs::path env_file = home.dir / "env.json";
  home.runtime(fake, "codewhale",
               test::RuntimeScript().version(kToday).env_to(env_file, "DEEPSEEK_,CODEWHALE_,NO_PROXY,no_proxy")
                   .codewhale_exec("0.9.10"),
               true);
  fake.set_script(home.script({task_start("cmd-1")}));
  test::RunOptions o;
  for (const char* name : {"DEEPSEEK_API_KEY_SOURCE", "CODEWHALE_API_KEY_SOURCE", "CODEWHALE_CLI_API_KEY",
                           "DEEPSEEK_CLI_API_KEY", "CODEWHALE_API_KEY", "DEEPSEEK_API_KEY"})
    o.env[name] = "user-key";
  o.env["HTTP_PROXY"] = o.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
  // The connector's own calls to the fake on loopback bypass the proxy too.
  o.env["NO_PROXY"] = "corp.example, 127.0.0.1";
  auto r = home.run({"run", "--once"}, &fake, o);
  EXPECT_EQ(home.acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
  auto seen = parse_json(test::read_file(env_file));
  ASSERT_TRUE(seen) << r.err;
  std::vector<std::string> proxies;
  for (auto& [name, value] : seen->items()) {
    EXPECT_NE(value, "user-key") << name;
    if (ascii_lower(name) == "no_proxy") proxies.push_back(value);
  }
  const std::string expected = "corp.example, 127.0.0.1,localhost,::1";
  // Both names (one variable on Windows, whose names ignore case).
  EXPECT_FALSE(proxies.empty());
  for (const auto& value : proxies) EXPECT_EQ(value, expected);
  if (!kWindows) {
    EXPECT_EQ(proxies.size(), 2u);
  }
}

}  // namespace
}  // namespace tc
