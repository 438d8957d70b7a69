// A runtime given by its alias is the runtime of its canonical id, through the
// built binary: the session a task.start names under either spelling resumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run_loop_fixture.h"
#include "support/scripted_runtime.h"

namespace tc {
namespace {

using namespace run_loop_fixture;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  const std::string text = fs::exists(file) ? test::read_file(file) : std::string();
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = std::min(text.find('\n', pos), text.size());
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

TEST_F(RunLoop, SessionNamedByTheCanonicalIdResumesUnderTheAlias) {
  struct Case {
    const char* alias;
    const char* canonical;
    const char* program;
    bool version_probe;  // DeepSeek-TUI is asked its release first
  } cases[] = {
      {"deepseek", "deepseek-tui", "codewhale", true},
      {"claude", "claude-code", "claude", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    FakeWorkbench fake;
    Home home(fake.base_url());
    const fs::path project = home.dir / "project";
    const fs::path args = home.dir / "args.txt";
    fs::create_directories(project);
    test::RuntimeScript script;
    if (c.version_probe) script.version("codewhale 0.9.10 (abc1234)");
    auto runtime = test::write_runtime(home.dir / "bin" / c.program, script.args_to(args).exit(0));
    Json doc = config_doc(fake.base_url());
    doc["workspaces"] = Json::array({{{"label", "project"}, {"path", project.string()}, {"fingerprint", "sha256:p"}}});
    doc["runtime"] = {{"provider", c.canonical}, {"command", runtime.string()}};
    doc["runtime_model"] = "m-1";
    home.write_config(doc);

    Json start = {{"type", "task.start"},
                  {"task_id", 77},
                  {"connector_command_id", "cmd-1"},
                  {"workspace_fingerprint", "sha256:p"},
                  {"prompt", "go on"},
                  {"runtime_session", {{"runtime_provider", c.canonical}, {"runtime_session_id", "s-1"}}}};
    Json steps = Json::array({{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                              {{"op", "json"}, {"message", start}},
                              {{"op", "expect"},
                               {"contains", "\"connector_command_id\":\"cmd-1\",\"status\":\"completed\""},
                               {"timeout_ms", 30000}},
                              {{"op", "close"}, {"code", 1000}}});
    fake.set_script(ws_script(home, Json{{"replies", sync_reply()}, {"steps", steps}}));
    test::RunOptions o;
    o.env["TESSARYN_CONNECTOR_RUNTIME_PROVIDER"] = c.alias;
    auto r = home.run({"run", "--once"}, &fake, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log) << r.err;

    auto given = lines_of(args);
    auto resume = std::find(given.begin(), given.end(), "--resume");
    ASSERT_NE(resume, given.end()) << test::read_file(args) << r.err;
    ASSERT_NE(resume + 1, given.end());
    EXPECT_EQ(resume[1], "s-1");
    // The events name the runtime as they always did: the text in force.
    std::vector<std::string> named;
    for (auto& m : home.sent_messages())
      if (m["type"] == "task.event" && m["payload"].contains("runtime")) named.push_back(m["payload"]["runtime"]);
    EXPECT_TRUE(std::find(named.begin(), named.end(), c.alias) != named.end()) << r.err;
  }
}

}  // namespace
}  // namespace tc
