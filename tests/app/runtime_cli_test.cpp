// The `runtime` and `status` subcommands, run as the built binary.
#include <gtest/gtest.h>

#include <functional>

#include "common/json.h"
#include "common/text.h"
#include "platform/host.h"
#include "support/harness.h"
#include "support/host.h"
#include "support/scripted_runtime.h"

namespace tc {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary home with an empty bin folder and a config path where nothing
// exists yet. A test prepares files and env, calls run() to start the binary, then checks exit
// code, output and the saved file. State carries over between run() calls only through that home
// and env, so set, probe and default can be chained in one test.
struct RuntimeCli : ::testing::Test {
  test::TempDir home;
  // bin and config are built from home in their initializers, so home has to stay declared above
  // them.
  fs::path bin = home / "bin";
  // The cfg folder is not created here. A test that writes the config by hand must create it
  // first.
  fs::path config = home / "cfg" / "config.json";
  // Copied into the options on each run(), so a change made between two runs applies to the
  // second.
  std::map<std::string, std::string> env;

  RuntimeCli() {
    fs::create_directories(bin);
    // PATH names only the test's own folder, so a runtime installed on the machine is not picked
    // up through it.
    env["PATH"] = bin.string();
  }

  // args is taken by value so that --config and its path can be put in front of the subcommand
  // without touching the caller's list, which BadInputLeavesConfigUntouched reads from its table.
  test::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config.string()});
    test::RunOptions options;
    options.env = env;
    return test::run_connector(home.path(), args, options);
  }

  // A scripted runtime on PATH ("NAME.exe" on Windows).
  fs::path runtime(const std::string& name, const test::RuntimeScript& script) {
    return test::write_runtime(bin / name, script);
  }

  // Reads the file afresh on each call. Text that does not parse falls back to a default Json, so
  // the caller's comparison fails instead of an empty optional being read.
  Json stored_runtime() { return parse_json(test::read_file(config)).value_or(Json())["runtime"]; }
};

TEST_F(RuntimeCli, SetDefaultAndProbe) {
  fs::path claude = runtime("claude", test::RuntimeScript().out("claude 2.1.0 (test)"));
  // The odd spellings are deliberate: " Claude " must be stored as claude-code and Auto_Review as
  // auto-review, while "K= v" splits at the equals sign and keeps the space in its value.
  auto r = run({"runtime", "set", "--provider", " Claude ", "--permission", "Auto_Review", "--env", "K= v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "runtime provider set to claude-code (command auto-detected)\n");
  EXPECT_EQ(r.err, "");
  // The stored command is the full path that was detected, not the bare name. It passes through
  // dump_compact so that backslashes in a Windows path are escaped as they are in the saved JSON.
  EXPECT_EQ(dump_compact(stored_runtime()),
            R"({"provider":"claude-code","command":)" + dump_compact(Json(path_text(claude))) +
                R"(,"args":[],"env":{"K":" v"},"mode":"exec","permission":"auto-review"})");

  r = run({"runtime", "probe"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "claude-code: ready (claude 2.1.0 (test))\n");

  // Resetting replaces the whole runtime entry: the detected command, K and auto-review from the
  // first step must all be gone.
  r = run({"runtime", "default"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "runtime provider reset to deepseek-tui\n");
  EXPECT_EQ(dump_compact(stored_runtime()),
            R"({"provider":"deepseek-tui","command":null,"args":[],"env":{},"mode":"exec","permission":"full-access"})");
}

TEST_F(RuntimeCli, BadInputLeavesConfigUntouched) {
  // Writes a valid config first, so that there are bytes to compare after each rejected command.
  ASSERT_EQ(run({"runtime", "default"}).exit_code, 0);
  const std::string before = test::read_file(config);
  // The read_only case expects read-only in its message, because the value is normalized before it
  // is refused. The last case names a supported provider but gives no command, and with bin empty
  // the detection fails, so set must refuse to save.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"runtime", "set", "--provider", "codex"}, "error: unsupported runtime provider: codex\n"},
      {{"runtime", "set", "--provider", "deepseek", "--env", "NOEQUALS"},
       "error: runtime env must be KEY=VALUE: NOEQUALS\n"},
      {{"runtime", "set", "--provider", "deepseek", "--permission", "read_only"},
       "error: unsupported runtime permission: read-only. Supported values: default, auto-review, full-access\n"},
      {{"runtime", "set", "--provider", "codex-cli"}, "error: CodeX CLI is not installed or not on PATH\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
    // Compares the raw text, so even a rewrite with the same meaning but other formatting fails.
    EXPECT_EQ(test::read_file(config), before);
  }
}

TEST_F(RuntimeCli, ProbeReportsUnusableRuntimes) {
  // A configured command that does not exist is stored as given; the probe says why it cannot run.
  auto r = run({"runtime", "set", "--provider", "codex-cli", "--command", "/missing/codex"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No "(command auto-detected)" suffix here, because the command was given explicitly.
  EXPECT_EQ(r.out, "runtime provider set to codex-cli\n");
  r = run({"runtime", "probe"});
  // A runtime that cannot run is a result of the probe, not a failure of the command, so the exit
  // code stays 0.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "codex-cli: missing_binary - CodeX CLI was not detected automatically. Install CodeX CLI, then run "
            "`tessaryn-connector runtime set --provider codex-cli`, or pass `--command <path-to-codex>` for a "
            "custom install.\n");

  ASSERT_EQ(run({"runtime", "default"}).exit_code, 0);
  r = run({"runtime", "probe"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("deepseek-tui: missing_binary - DeepSeek-TUI runtime was not found.")) << r.out;
}

TEST_F(RuntimeCli, ProbeJsonDecodesVersionOutput) {
  // The version is taken from standard output alone, trimmed at both ends, and the byte FF, which
  // is not valid UTF-8, becomes the replacement character EF BF BD. The inner spaces stay, and
  // "noise" on standard error must not appear.
  runtime("codex", test::RuntimeScript().write("\n codex \xff 1.0 \n\n").err("noise"));
  // Chooses the provider without a config file, which lets the test also check that probing
  // creates none.
  env["TESSARYN_CONNECTOR_RUNTIME_PROVIDER"] = "codex-cli";
  auto r = run({"runtime", "probe", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\n  \"provider\": \"codex-cli\",\n  \"available\": true,\n  \"status\": \"ready\",\n"
            "  \"version\": \"codex \xEF\xBF\xBD 1.0\",\n  \"message\": null\n}\n");
  EXPECT_FALSE(fs::exists(config));  // probing saves nothing
}

TEST_F(RuntimeCli, DeepseekFoundThroughTheVariableShowsItsRelease) {
  // Placed outside bin and under the name ds, so a search of PATH cannot find it and only the
  // variable set below leads to it.
  fs::path ds = test::write_runtime(home / "custom" / "ds", test::RuntimeScript().version("deepseek-tui 0.8.40"));
  env["DEEPSEEK_TUI_BIN"] = ds.string();
  env["TESSARYN_DEEPSEEK_LLM_MODE"] = "local-proxy";
  auto r = run({"runtime", "probe", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  auto status = parse_json(r.out);
  ASSERT_TRUE(status) << r.out;
  // path_redacted is expected to hold the file name alone. It is taken from the path write_runtime
  // returned, so it includes any suffix the platform adds.
  EXPECT_EQ(dump_compact(*status),
            R"({"provider":"deepseek-tui","available":true,"status":"ready","version":"deepseek-tui 0.8.40",)"
            R"("runtime_model":"deepseek-chat","llm_mode":"local-proxy","gateway_base_url":null,"message":null,)"
            R"("path_redacted":)" + dump_compact(Json(path_text(ds.filename()))) + "}");
  r = run({"runtime", "probe"});
  EXPECT_EQ(r.out, "deepseek-tui: ready (deepseek-tui 0.8.40)\n");
}

constexpr const char* kToday = "codewhale 0.9.10 (abc1234)";
// A value tested at run time rather than by the preprocessor, so both route lists are compiled on
// every platform.
const bool kWindows = platform::platform_name() == "windows";

// DeepSeek-TUI as each install route leaves it, and nothing else: the probe
// finds the real program and reports its release. The wrappers in front of
// it answer --version with a release of their own, so that starting one
// shows.
struct DeepseekRoute {
  // Becomes the last part of the test name, so it must be unique within the returned list and use
  // only letters and digits.
  const char* route;  // a test name
  // Takes the fixture as an argument because the routes are built before any fixture exists. It
  // may change both files and env, so it has to run before the binary does.
  std::function<void(RuntimeCli&)> install;
  // The release the real program prints, which the probe must report unchanged.
  std::string version;
  // The file name expected in path_redacted, including .exe on Windows.
  std::string file;
};

// The script ignores its arguments and prints 0.0.1 for any call, so a probe that starts it
// reports a version that matches no route.
void npm_wrapper(const fs::path& file) {
  test::write_script(file, kWindows ? "@echo wrapper 0.0.1\r\n" : "#!/bin/sh\necho wrapper 0.0.1\n");
}

// The lambdas capture by value because they run long after this function has returned and its
// local today is gone.
std::vector<DeepseekRoute> deepseek_routes() {
  const auto today = test::RuntimeScript().version(kToday);
  const std::string exe = kWindows ? ".exe" : "";
  if (kWindows)
    return {
        {"NpmPrefixInAppData",
         [=](RuntimeCli& t) {
           const fs::path npm = t.home / "appdata" / "npm";
           t.env["APPDATA"] = (t.home / "appdata").string();
           for (const char* shim : {"codewhale.cmd", "codewhale.ps1", "codewhale"}) npm_wrapper(npm / shim);
           // The program sits deep below the shims, and PATH still names only bin, so the probe
           // has to start from APPDATA and go past all three wrappers.
           test::write_runtime(npm / "node_modules" / "codewhale" / "bin" / "downloads" / "codewhale", today);
         },
         kToday, "codewhale.exe"},
        {"InstallersFolder",
         [=](RuntimeCli& t) {
           const fs::path folder = t.home / "local" / "Programs" / "CodeWhale" / "bin";
           t.env["LOCALAPPDATA"] = (t.home / "local").string();
           test::write_runtime(folder / "codew", today);
           npm_wrapper(folder / "codewhale.bat");  // opens a terminal on a codewhale.exe that is not there
         },
         kToday, "codew.exe"},
        {"Release0840OnPath",
         [=](RuntimeCli& t) { t.runtime("deepseek-tui", test::RuntimeScript().version("deepseek-tui 0.8.40")); },
         "deepseek-tui 0.8.40", "deepseek-tui.exe"},
        // The profile there is the prefix's own, whatever USERPROFILE says: cargo's home by its variable.
        {"Cargo",
         [=](RuntimeCli& t) {
           t.env["CARGO_HOME"] = (t.home / "cargo").string();
           test::write_runtime(t.home / "cargo" / "bin" / "codewhale", today);
         },
         kToday, "codewhale.exe"},
    };
  return {
      {"NpmPrefixOnPath",
       [=](RuntimeCli& t) {
         const fs::path prefix = t.home / "npm-prefix";
         const fs::path package = prefix / "lib" / "node_modules" / "codewhale" / "bin";
         npm_wrapper(package / "codewhale.js");
         // Nothing else creates this folder, and the symlink below cannot be made without it.
         fs::create_directories(prefix / "bin");
         // A relative target is resolved from the folder holding the link: from prefix/bin, ../lib
         // leads to prefix/lib. The probe has to get from this link to the downloads folder beside
         // the script it points to.
         fs::create_symlink("../lib/node_modules/codewhale/bin/codewhale.js", prefix / "bin" / "codewhale");
         test::write_runtime(package / "downloads" / "codewhale", today);
         t.env["PATH"] = test::path_with(prefix / "bin");
       },
       kToday, "codewhale"},
      {"NpmUnderNvm",
       [=](RuntimeCli& t) {
         // Unlike the route above, PATH is left alone, so the probe must find this versioned
         // folder under the home directory by itself.
         const fs::path prefix = t.home / ".nvm" / "versions" / "node" / "v22.3.0";
         const fs::path package = prefix / "lib" / "node_modules" / "codewhale" / "bin";
         npm_wrapper(package / "codewhale.js");
         fs::create_directories(prefix / "bin");
         fs::create_symlink("../lib/node_modules/codewhale/bin/codewhale.js", prefix / "bin" / "codewhale");
         test::write_runtime(package / "downloads" / "codewhale", today);
       },
       kToday, "codewhale"},
      {"Cargo", [=](RuntimeCli& t) { test::write_runtime(t.home / ".cargo" / "bin" / "codewhale", today); }, kToday,
       "codewhale"},
      {"InstallScript",
       [=](RuntimeCli& t) { test::write_runtime(t.home / ".local" / "bin" / "codew", today); }, kToday, "codew"},
      {"Release0840OnPath",
       [=](RuntimeCli& t) { t.runtime("deepseek-tui", test::RuntimeScript().version("deepseek-tui 0.8.40")); },
       "deepseek-tui 0.8.40", "deepseek-tui"},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DeepseekRoute. Without it the parameter would be printed as raw bytes.
void PrintTo(const DeepseekRoute& route, std::ostream* os) { *os << route.route; }

// RuntimeCli already derives from Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
struct DeepseekInstall : RuntimeCli, ::testing::WithParamInterface<DeepseekRoute> {};

TEST_P(DeepseekInstall, ProbeFindsTheRealProgramAndItsRelease) {
  const DeepseekRoute& route = GetParam();
  // Fixes the mode that the expected JSON below names.
  env["TESSARYN_DEEPSEEK_LLM_MODE"] = "local-proxy";
  route.install(*this);
  auto r = run({"runtime", "probe", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto status = parse_json(r.out);
  ASSERT_TRUE(status) << r.out;
  // The two varying fields check different things: version shows that the real program answered
  // instead of a wrapper, and path_redacted shows which file was chosen.
  EXPECT_EQ(dump_compact(*status),
            R"({"provider":"deepseek-tui","available":true,"status":"ready","version":)" +
                dump_compact(Json(route.version)) +
                R"(,"runtime_model":"deepseek-chat","llm_mode":"local-proxy","gateway_base_url":null,)"
                R"("message":null,"path_redacted":)" + dump_compact(Json(route.file)) + "}");
  r = run({"runtime", "probe"});
  EXPECT_EQ(r.out, "deepseek-tui: ready (" + route.version + ")\n");
}

// The generator lambda replaces numeric suffixes with route names, giving for example
// Routes/DeepseekInstall.ProbeFindsTheRealProgramAndItsRelease/Cargo.
INSTANTIATE_TEST_SUITE_P(Routes, DeepseekInstall, ::testing::ValuesIn(deepseek_routes()),
                         [](const auto& info) { return std::string(info.param.route); });

TEST_F(RuntimeCli, MissingDeepseekNamesTheInstallCommandAndWhereItLooked) {
  // A folder with only the installers' batch file holds no runtime.
  if (kWindows) npm_wrapper(bin / "codewhale.bat");
  auto r = run({"runtime", "probe"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("deepseek-tui: missing_binary - DeepSeek-TUI runtime was not found. Install it with "
                                "`npm i -g codewhale`")) << r.out;
  for (const char* shown : {"Looked for codewhale, codewhale-tui, codew, deepseek-tui and deepseek", "on PATH",
                            kWindows ? "%LOCALAPPDATA%\\Programs\\CodeWhale\\bin" : "~/.cargo/bin"})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
  // The places searched must be shown in their general form, such as ~/.cargo/bin, and never with
  // the real home directory filled in.
  EXPECT_EQ(r.out.find(path_text(home.path())), std::string::npos) << r.out;
}

TEST_F(RuntimeCli, StatusShowsNoSecret) {
  fs::create_directories(config.parent_path());
  // Written by hand to put a distinctive value in each sensitive place: the server URL's user
  // information, the token, an argument and an environment value. The search at the end of the
  // test looks for these.
  test::write_file(config, R"({"server_url": "https://alice:pw@srv.example", "device_id": "dev-7",
    "token": "device-token-value", "workspaces": [],
    "runtime": {"provider": "deepseek-tui", "command": "/opt/secret/ds", "args": ["--x"],
                "env": {"API_KEY": "key-value"}, "mode": "exec", "permission": "default"}})");
  auto r = run({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The user name and password are replaced together by one marker, while the host stays readable.
  EXPECT_EQ(r.out, "server: https://<redacted>@srv.example\ndevice: dev-7\nworkspaces: 0\n");

  r = run({"status", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto doc = parse_json(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["paired"], true);
  // The JSON form says only that a command is set, and lists the names of environment variables
  // without their values.
  EXPECT_EQ((*doc)["runtime"]["command"], "(configured)");
  EXPECT_EQ((*doc)["runtime"]["env_keys"], Json::array({"API_KEY"}));
  EXPECT_EQ((*doc)["runtime"]["status"]["status"], "missing_binary");
  // The gateway as the runtime is given it: without the server URL's user information.
  EXPECT_EQ((*doc)["runtime"]["status"]["gateway_base_url"], "https://srv.example/api/coding/llm-gateway/v1");
  // Searches the whole raw output rather than chosen fields, so a value that leaks through a field
  // added later is caught too. The password is matched with its delimiters because two letters
  // alone could occur by chance.
  for (const char* secret : {"device-token-value", "alice", ":pw@", "key-value", "--x"})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace tc
