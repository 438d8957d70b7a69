// How `run --once` ends when its connection closes while a task still waits
// before its runtime runs: on a late attachment download, on a session lock
// that another process holds, on a runtime's --version run. The exit stops
// those waits, the task closes its own command as stopped, and the process
// ends without tearing down what a thread may still use.
//
// The attachment answered 13 s after the close lands just as the exit's
// wait for the task threads gives up (3 s, then 10 s after the stop): a
// build whose exit ran the static destructors then crashed under the thread
// that took the answer. The other cases hold their wait past the exit's.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/text.h"
#include "config/config.h"
#include "journal/journal.h"
#include "platform/files.h"
#include "run_loop_fixture.h"
#include "support/scripted_runtime.h"
#include "task/task_session.h"

namespace tc {
namespace {

using namespace run_loop_fixture;

constexpr std::int64_t kTask = 91;
constexpr const char* kCommand = "cmd-91";

struct OnceHome {
  FakeWorkbench fake;
  Home home{fake.base_url()};
  std::filesystem::path project = home.dir / "project";

  // A DeepSeek-TUI stand-in that answers --version, then takes its time.
  OnceHome() {
    std::filesystem::create_directories(project);
    auto program = write_runtime(test::RuntimeScript().version("deepseek-tui 0.8.40").sleep_ms(60000));
    Json doc = config_doc(fake.base_url());
    doc["workspaces"] = Json::array({{{"label", "project"}, {"path", path_utf8(project)}, {"fingerprint", "sha256:p"}}});
    doc["runtime"] = {{"provider", "deepseek-tui"}, {"command", path_utf8(program)}};
    test::write_file(home.config, dump_pretty(doc));
  }

  std::filesystem::path write_runtime(const test::RuntimeScript& script) const {
    return test::write_runtime(home.dir / "bin" / "deepseek-tui", script);
  }

  static Json start(Json extra = Json::object()) {
    Json s = {{"type", "task.start"},         {"task_id", kTask},       {"connector_command_id", kCommand},
              {"workspace_fingerprint", "sha256:p"}, {"prompt", "look at it"}};
    s.update(extra);
    return s;
  }

  // Sends the start (after `before` when given), waits for `seen` when given,
  // closes, and runs to the exit.
  test::RunResult run(const Json& start, std::optional<std::string> seen, Json routes = Json::object(),
                      Json before = Json::array()) {
    Json steps = Json::array({{{"op", "expect"}, {"contains", "\"journal.sync\""}}});
    for (auto& step : before) steps.push_back(std::move(step));
    steps.push_back({{"op", "json"}, {"message", start}});
    if (seen) steps.push_back({{"op", "expect"}, {"contains", *seen}});
    steps.push_back({{"op", "close"}, {"code", 1000}});
    Json script = ws_script(home, Json{{"steps", steps}});
    script["routes"] = std::move(routes);
    fake.set_script(script);
    return home.run({"run", "--once"}, &fake);
  }

  std::optional<std::string> status() const {
    auto records = journal::read_jsonl(home.config.parent_path() / "reliability" / "commands.jsonl");
    if (!records) return std::nullopt;
    return journal::latest_command_status(*records, kCommand);
  }
};

// WinHTTP's synchronous waits cannot be ended from another thread: there a
// silent server holds the download until the exit closes its command.
#ifdef _WIN32
constexpr bool kStopsADownloadUnderWay = false;
#else
constexpr bool kStopsADownloadUnderWay = true;
#endif

// What every case shows: a plain exit and the command closed in the journal
// (for the next start to deliver); with `wait_ended`, closed by the task
// itself, which the exit's stop ended.
void expect_stopped_by_the_exit(const OnceHome& h, const test::RunResult& r, bool wait_ended = true) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(h.status(), std::optional<std::string>("failed")) << r.err;
  if (wait_ended) {
    EXPECT_EQ(r.err.find("a task did not end before the exit"), std::string::npos) << r.err;
  }
}

TEST(OnceExit, StopsAnAttachmentDownloadTheServerAnswersLate) {
  struct Case {
    const char* name;
    int answered_after_ms;
  } cases[] = {
      {"as the exit's wait gives up", 13000},
      {"after the download's own limit", 90000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnceHome h;
    Json attachment = {{"id", "a1"}, {"filename", "shot.png"}, {"download_path", "/files/shot.png"}};
    Json routes = {{"GET /files/shot.png", {{"delay_ms", c.answered_after_ms}, {"body", "png"}}}};
    auto r = h.run(OnceHome::start({{"attachments", Json::array({attachment})}}), "\"status\":\"running\"", routes);
    expect_stopped_by_the_exit(h, r, kStopsADownloadUnderWay);
    // The stop is no download failure of the attachment's own.
    EXPECT_EQ(r.err.find("failed to download task attachments"), std::string::npos) << r.err;
  }
}

TEST(OnceExit, StopsTheWaitForASessionLockAnotherProcessHolds) {
  OnceHome h;
  auto config = config::load_config(h.home.config);
  ASSERT_TRUE(config) << config.error().plain();
  auto lock = task::task_session_lock_path(h.home.config, *config, kTask);
  std::filesystem::create_directories(lock.parent_path());
  // This test's own process: alive, and not the connector.
  test::write_file(lock, "2026-01-01T00:00:00Z pid=" + std::to_string(platform::current_process_id()) + "\n");
  auto r = h.run(OnceHome::start(), std::nullopt);
  expect_stopped_by_the_exit(h, r);
  // The lock stays its holder's.
  EXPECT_TRUE(std::filesystem::exists(lock));
}

TEST(OnceExit, StopsARuntimeVersionRunThatTakesItsTime) {
  OnceHome h;
  // The runtime answers --version at once while the connector starts; once
  // it is online the runtime is replaced by one whose --version takes its
  // time, so that the task's own probe runs wait past the exit's wait.
  test::TempDir marks;
  std::thread replace([&] {
    if (!test::eventually([&] { return std::filesystem::exists(marks / "online"); })) return;
    h.write_runtime(test::RuntimeScript().sleep_ms(90000).version("deepseek-tui 0.8.40"));
    test::write_file(marks / "replaced", "");
  });
  Json before = Json::array({{{"op", "touch"}, {"path", test::host_path(marks / "online")}},
                             {{"op", "await_file"}, {"path", test::host_path(marks / "replaced")}}});
  auto r = h.run(OnceHome::start(), "\"status\":\"running\"", Json::object(), before);
  replace.join();
  expect_stopped_by_the_exit(h, r);
}

}  // namespace
}  // namespace tc
