// What a task makes of a run's reports: a DeepSeek-TUI run against a scripted
// runtime, through the sink a task gives the adapters. Each event is
// journaled and then queued as the same text, a journal that cannot be
// written ends the run and its runtime, and the command registry holds the
// runtime's process for a cancel while it runs.
#include <gtest/gtest.h>

#include <future>

#include "common/text.h"
#include "platform/process_tree.h"
#include "runtime/adapters/adapters.h"
#include "support/capture_stderr.h"
#include "support/runtime_sandbox.h"
#include "support/scripted_runtime.h"
#include "task/task_fixture.h"
#include "task/task_run_sink.h"

namespace tc {
namespace {

namespace fs = std::filesystem;

// The base is built first, so its link and state exist when the request and the sink are filled
// in. The sandbox stands before the two paths because they are initialised from it.
struct SinkRun : test::TaskFixture {
  test::RuntimeSandbox sandbox;
  fs::path workspace = sandbox.dir / "workspace";
  fs::path pid_file = sandbox.dir / "pid";
  adapters::RuntimeRunRequest request;

  explicit SinkRun(const test::RuntimeScript& body) {
    fs::create_directories(workspace);
    // A value set in the surrounding environment would otherwise reach the run and could change
    // when a silent runtime is given up.
    sandbox.env.unset("DEEPSEEK_STREAM_IDLE_TIMEOUT_SECS");
    // The pid is noted before the body starts, so once the body has produced an event the pid file
    // is there to read.
    auto script = test::RuntimeScript().version("deepseek-tui 0.8.40").pid_to(pid_file).then(body);
    request.config.server_url = "https://wb.example";
    request.config.token = "device-token";
    request.config.runtime.provider = "deepseek-tui";
    request.config.runtime.command = path_text(test::write_runtime(sandbox.bin / "deepseek-tui", script));
    request.provider = adapters::runtime_provider_in_force("deepseek-tui");
    request.workspace_path = path_text(workspace);
    request.task_id = 11;
    request.prompt = "fix it";
    request.connector_command_id = "cmd-7";
    request.link = ends.link;
    request.pending_llm = state->pending_llm;
    // The sink gets the same task id and command id as the request. They must agree, as the tests
    // look up the runtime's process and the events' payloads under "cmd-7".
    request.sink = make_task_run_sink(ends.link, state, 11, "cmd-7");
  }
  adapters::RuntimeRunResult run() const { return adapters::run_task_runtime(request); }
  // std::stoul throws on empty text, so the callers make sure first that the pid file exists.
  std::uint32_t runtime_pid() const { return static_cast<std::uint32_t>(std::stoul(test::read_file(pid_file))); }
  // A runtime that never started does not count as gone, which is why the file is tested first.
  // The end of a process takes a moment to show, hence the repeated look.
  bool runtime_gone() const {
    return fs::exists(pid_file) && test::eventually([&] { return !platform::is_process_running(runtime_pid()); });
  }
};

const char* const kContent = R"({"type":"content","content":"part"})";

TEST(TaskRunSink, EachEventIsJournaledAndThenQueuedAsTheSameText) {
  SinkRun r(test::RuntimeScript().out(kContent).out(R"({"type":"content","content":"more"})"));
  test::StderrCapture err;
  auto result = r.run();
  ASSERT_TRUE(result) << result.error().full() << "\n" << err.text();

  const std::string journal = test::read_file(r.paths.events);
  std::vector<std::string> lines;
  // Cuts the file at each newline. A last line without one would be left out and so make the
  // comparison below fail.
  for (std::size_t at = 0, nl; (nl = journal.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(journal.substr(at, nl - at));
  std::vector<std::string> queued;
  // The receiver is drained directly, since sent() would parse the messages and lose the exact
  // text that is compared here.
  for (auto& m : r.ends.receiver.drain()) queued.push_back(m.json_text);
  EXPECT_EQ(queued, lines);

  auto events = r.events();
  // Two content events and the closing task_finished.
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "task.event");
    EXPECT_EQ(events[i]["task_id"], 11);
    // Numbers run without gaps from whatever the first one is: after 5 come 6 and 7.
    EXPECT_EQ(events[i]["seq"], events[0]["seq"].get<std::uint64_t>() + i);
    EXPECT_EQ(events[i]["payload"]["connector_command_id"], "cmd-7");
  }
  EXPECT_EQ(events[2]["payload"]["display_kind"], "task_finished");
  EXPECT_EQ(r.state->command_registry.process_of("cmd-7"), std::nullopt);
}

TEST(TaskRunSink, AJournalThatCannotBeWrittenEndsTheRunAndItsRuntime) {
  // The script hangs after its one event, so it cannot end by itself, and a runtime that is gone
  // was ended because of the journal.
  SinkRun r(test::RuntimeScript().out(kContent).hang());
  // A folder at the path of the events file makes every append fail.
  fs::create_directories(r.paths.events);
  test::StderrCapture err;
  auto result = r.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().plain(), "failed to open journal " + path_text(r.paths.events));
  EXPECT_TRUE(r.runtime_gone());
  // The journal comes first, so an event that could not be stored is not queued either.
  EXPECT_EQ(r.ends.receiver.size(), 0u);
  EXPECT_EQ(r.state->command_registry.process_of("cmd-7"), std::nullopt);
}

TEST(TaskRunSink, TheRegistryHoldsTheRuntimeWhileItRunsAndItsCancelEndsIt) {
  SinkRun r(test::RuntimeScript().out(kContent).hang());
  r.state->command_registry.register_command("cmd-7", 11);
  test::StderrCapture err;
  auto running = std::async(std::launch::async, [&] { return r.run(); });
  // The future's destructor waits for the run, and the runtime hangs. This guard is declared after
  // the future and so is destroyed before it: when an assertion returns early, the cancel ends the
  // run and the wait can finish. On the normal road it is a second cancel whose outcome does not
  // matter.
  struct EndRun {
    SinkRun& r;
    ~EndRun() { (void)r.state->command_registry.cancel_command("cmd-7"); }
  } end_run{r};
  // The first event shows that the runtime is up, so the registry must hold its process by now.
  ASSERT_TRUE(test::eventually([&] { return !r.events().empty(); })) << err.text();
  ASSERT_TRUE(fs::exists(r.pid_file));
  EXPECT_EQ(r.state->command_registry.process_of("cmd-7"), r.runtime_pid());
  auto outcome = r.state->command_registry.cancel_command("cmd-7");
  EXPECT_TRUE(outcome.process_found);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "task cancelled by user");
  EXPECT_TRUE(r.runtime_gone());
  EXPECT_EQ(r.state->command_registry.process_of("cmd-7"), std::nullopt);
}

}  // namespace
}  // namespace tc
