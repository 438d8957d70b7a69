/*
 * Drives a task start from the server's message to its final acknowledgement, with a script in
 * place of the runtime. A rig ties one connection's state, a workspace and the script together;
 * tests prepare it, send messages through the handler and read the outcome from the journal, the
 * session file, the registry, the lock file and the recorded run requests. Starts sent through the
 * same rig share that state, so an earlier one can affect a later one. However a start ends, a
 * command it registered must be inactive and a lock it took must be gone. The cancel test alone
 * runs the handler on a second thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "journal/journal.h"
#include "support/runtime_sandbox.h"
#include "support/capture_stderr.h"
#include "support/harness.h"
#include "support/fake_workbench.h"
#include "support/scripted_runtime.h"
#include "task/task_cancel.h"
#include "task/task_start.h"
#include "task_fixture.h"

namespace tc {
using namespace tc::task;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The session id comes before the answer, so an ordinary run has a session to bind when it ends.
const test::RuntimeScript kSessionThenAnswer = test::RuntimeScript()
                                                  .out(R"({"type":"metadata","meta":{"session_id":"sess-new"}})")
                                                  .out(R"({"type":"content","content":"done"})");

// One connection, a workspace and a scripted runtime.
struct Rig {
  // The sandbox and the fixture come before the paths that are derived from the fixture's folder.
  test::RuntimeSandbox box;
  test::TaskFixture f;
  fs::path workspace = f.dir / "ws";
  fs::path runtime_args = f.dir / "runtime-args";
  config::ConnectorConfig config;
  TaskStartOptions options;
  std::vector<adapters::RuntimeRunRequest> runs;

  // Leaves a rig whose plain message() is accepted: the fingerprint there matches the one
  // workspace configured here, and that folder exists. Tests then spoil one thing at a time.
  Rig() {
    fs::create_directories(workspace);
    config.device_id = "dev-1";
    config.server_url = "http://127.0.0.1:9";
    config.token = "device-token";
    config.workspaces = {config::WorkspaceConfig{"proj", workspace.string(), "sha256:abc"}};
    config.runtime.provider = "deepseek-tui";
    runtime(kSessionThenAnswer);
    // A lock that stays held then ends as busy soon enough for a test.
    options.lock_wait = {300ms, 20ms};
    // The real dispatch and adapter, with each request kept for a look.
    options.run = [this](const adapters::RuntimeRunRequest& r) {
      // Recorded before the run, so the request can be looked at even when the run fails.
      runs.push_back(r);
      return adapters::run_task_runtime(r);
    };
  }

  // The scripted stand-in for deepseek-tui; it first notes its arguments.
  void runtime(const test::RuntimeScript& body) {
    // Each call writes the same path again, so a test can swap the script after the constructor
    // has installed the usual one.
    config.runtime.command =
        test::write_runtime(f.dir / "deepseek-tui", test::RuntimeScript().version("deepseek-tui 0.8.40").args_to(runtime_args).then(body)).string();
  }
  // Gives the standard start message with the changes laid over it. A null change removes the key
  // and is not sent as null: {"task_id": null} yields a message without a task_id.
  Json message(const Json& changes = Json::object()) {
    Json m = {{"type", "task.start"},       {"task_id", 12},      {"connector_command_id", "cmd-1"},
              {"workspace_fingerprint", "sha256:abc"}, {"prompt", "fix the bug"}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it->is_null())
        m.erase(it.key());
      else
        m[it.key()] = *it;
    }
    return m;
  }
  // Keeps the handler's traces out of the test output. A test that needs the trace, or its own
  // thread, calls the code directly instead.
  Result<void> start(const Json& m) {
    test::StderrCapture quiet;
    return handle_task_start(f.config_path, config, f.ends.link, f.state, m, options);
  }
  // display_kind/status of the connector's own events ("accepted" has no kind).
  Strings connector_events() const {
    Strings out;
    for (const auto& e : f.events()) {
      const Json& p = e["payload"];
      // The runtime's own events go into the same journal under another source and are left out
      // here.
      if (p.value("source", "") != "tessaryn-connector") continue;
      out.push_back(p.value("display_kind", "accepted") + "/" +
                    (e["status"].is_null() ? std::string("-") : e["status"].get<std::string>()));
    }
    return out;
  }
  // Gives a null value when the connector has journaled no event of its own.
  Json last_connector_payload() const {
    Json last;
    for (const auto& e : f.events())
      if (e["payload"].value("source", "") == "tessaryn-connector") last = e["payload"];
    return last;
  }
  // Lists the record types of task 12, the id message() uses. A missing file means that nothing
  // was recorded and gives an empty list.
  Strings session_records() const {
    Strings out;
    auto path = task_session_path(f.config_path, config, 12);
    if (!fs::exists(path)) return out;
    for (const auto& r : journal::read_jsonl(path).value_or(std::vector<Json>{})) out.push_back(r["type"]);
    return out;
  }
  bool lock_exists() const { return fs::exists(task_session_lock_path(f.config_path, config, 12)); }
  // Leaves the record an earlier command of the same task would have left, so the next start finds
  // a session to resume. It must be called before start().
  void bind_session(const std::string& id) {
    ASSERT_TRUE(append_task_session_record(
        f.config_path, config, 12,
        Json{{"type", "runtime_session_bound"}, {"task_id", 12}, {"runtime_provider", "deepseek-tui"},
             {"runtime_session_id", id}, {"supersedes", nullptr}, {"connector_command_id", "old"}, {"at", "t"}}));
  }
};

// Each test gets a rig of its own. Table tests that need a new one for each case build it inside
// the loop.
struct TaskStartTest : ::testing::Test, Rig {};

TEST_F(TaskStartTest, UnusableTaskIdEndsAtOnce) {
  // A fraction, an integer one past the 64-bit range, a text, and, through the null, no id at all.
  // None can name a task, so no command can be acknowledged either.
  for (const Json& id : {Json(1.5), Json::parse("9223372036854775808"), Json("42"), Json(nullptr)}) {
    auto r = start(message({{"task_id", id}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "task.start missing task_id");
  }
  // The refusal comes before the first write: not even the journal folder is made.
  EXPECT_TRUE(f.journal_untouched());
  EXPECT_TRUE(runs.empty());
}

TEST_F(TaskStartTest, AcceptedRunReportsAndBindsItsSession) {
  // The null removes the command id, so the handler has to draw one. The fractional queue item id
  // is not usable and shows up as null in the accepted event, and the permission is normalised to
  // "auto-review".
  auto r = start(message({{"connector_command_id", nullptr}, {"queue_item_id", 2.5}, {"runtime_permission", "AUTO_REVIEW"}}));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(runs.size(), 1u);
  const adapters::RuntimeRunRequest& run = runs[0];
  std::string id = run.connector_command_id;
  EXPECT_EQ(id.size(), 36u);  // drawn, and the same everywhere below
  EXPECT_EQ(run.workspace_path, workspace.string());
  EXPECT_EQ(run.task_id, 12);
  EXPECT_EQ(run.permission_override, "auto-review");
  EXPECT_FALSE(run.resume_session);
  // The user's text comes last, after what the connector puts in front of it.
  EXPECT_TRUE(run.prompt.ends_with("User message:\n\nfix the bug"));

  EXPECT_EQ(f.statuses(), (Strings{"running", "completed"}));
  EXPECT_EQ(f.acks(), (Strings{"running", "completed"}));
  auto ack_records = journal::read_jsonl(f.paths.command_acks).value_or(std::vector<Json>{});
  // The drawn id must be in both acknowledgements, or the server could not match them to one
  // command.
  for (const auto& rec : ack_records) EXPECT_EQ(rec["connector_command_id"], id);
  EXPECT_EQ(connector_events(), (Strings{"accepted/running", "runtime_session_bound/active"}));
  auto events = f.events();
  // Compared as text, so the order of the members is checked along with their values.
  EXPECT_EQ(dump_compact(events.front()["payload"]),
            R"({"role":"connector","content":"connector accepted task in workspace proj","source":"tessaryn-connector",)"
            R"("connector_command_id":")" + id + R"(","queue_item_id":null})");
  EXPECT_EQ(dump_compact(last_connector_payload()),
            R"({"role":"connector","content":"Runtime session captured for future task resume.",)"
            R"("source":"tessaryn-connector","runtime":"deepseek-tui","display_kind":"runtime_session_bound",)"
            R"("visibility":"hidden","title":"Runtime session bound","runtime_session_id":"sess-new",)"
            R"("connector_command_id":")" + id + R"("})");
  EXPECT_GT(events.size(), 2u);  // the runtime's own output in between
  // The workspace and the runtime are recorded because the task had none before. The session the
  // script reported is bound after them.
  EXPECT_EQ(session_records(), (Strings{"workspace_changed", "runtime_changed", "runtime_session_bound"}));
  EXPECT_FALSE(f.state->command_registry.is_active(id));
  EXPECT_FALSE(lock_exists());
  // The acknowledgements are queued for the server as well as journaled.
  EXPECT_EQ(f.sent("task.command.ack").size(), 2u);
}

TEST_F(TaskStartTest, RoadsThatDoNotRunTheRuntime) {
  // In each case the start ends without a run and the handler still returns success. A command
  // already running is acknowledged again before the workspace is looked at, so a missing
  // fingerprint does not turn it into a failure. For the command completed before, the one status
  // is the record made in the setup; the start repeats its acknowledgement and adds nothing. A
  // cancel that arrives ahead of its start is remembered and ends it as cancelled.
  struct Case {
    const char* name;
    std::function<void(Rig&)> before;
    Json changes;
    Strings statuses, acks, events;
    // True where the setup registered the command: that registration belongs to the run in
    // progress, so a repeated start must not clear it.
    bool registered_after;
  } cases[] = {
      {"already running, no workspace", [](Rig& t) { t.f.state->command_registry.register_command("cmd-1", 12); },
       Json{{"workspace_fingerprint", nullptr}}, {}, {"running"}, {}, true},
      {"already running", [](Rig& t) { t.f.state->command_registry.register_command("cmd-1", 12); },
       Json::object(), {}, {"running"}, {}, true},
      {"no workspace", [](Rig&) {}, Json{{"workspace_fingerprint", 5}}, {"failed"}, {"failed"},
       {"error/failed"}, false},
      {"completed before",
       [](Rig& t) { ASSERT_TRUE(journal::record_command_status(t.f.paths.commands, "cmd-1", 12, "completed")); },
       Json::object(), {"completed"}, {"completed"}, {}, false},
      {"cancelled before start", [](Rig& t) { t.f.state->command_registry.cancel_command("cmd-1"); },
       Json::object(), {"cancelled"}, {"cancelled"}, {}, false},
      {"unknown workspace", [](Rig&) {}, Json{{"workspace_fingerprint", "sha256:other"}},
       {"running", "failed"}, {"running", "failed"}, {"error/failed"}, false},
      {"workspace folder gone", [](Rig& t) { fs::remove_all(t.workspace); }, Json::object(),
       {"running", "failed"}, {"running", "failed"}, {"error/failed"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's rig behind a new one for each case, so that records and registrations do
    // not carry over.
    Rig t;
    c.before(t);
    auto r = t.start(t.message(c.changes));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(t.runs.empty());
    EXPECT_EQ(t.f.statuses(), c.statuses);
    EXPECT_EQ(t.f.acks(), c.acks);
    EXPECT_EQ(t.connector_events(), c.events);
    EXPECT_EQ(t.f.state->command_registry.is_active("cmd-1"), c.registered_after);
    EXPECT_FALSE(t.lock_exists());
    // Nothing is noted about the task until a workspace has been found.
    EXPECT_TRUE(t.session_records().empty());
  }
}

TEST_F(TaskStartTest, FailureEventsOfTheWorkspaceRoads) {
  ASSERT_TRUE(start(message({{"workspace_fingerprint", nullptr}})));
  Json p = last_connector_payload();
  EXPECT_EQ(p["diagnostic_status"], "workspace_required");
  EXPECT_EQ(p["title"], "Local workspace required");
  // No lock and no trace on this road.
  EXPECT_FALSE(fs::exists(f.dir / "reliability" / "task-sessions"));

  // Naming no workspace and naming one that is not configured are told apart: the first gives
  // workspace_required, the second workspace_unavailable with the fingerprint in its message.
  ASSERT_TRUE(start(message({{"connector_command_id", "cmd-2"}, {"workspace_fingerprint", "nope"}})));
  p = last_connector_payload();
  EXPECT_EQ(p["diagnostic_status"], "workspace_unavailable");
  EXPECT_EQ(p["message"], "workspace not found: nope");
}

TEST_F(TaskStartTest, HeldLockEndsAsBusy) {
  // The holder is this same process, which is alive, so the lock cannot be taken over as stale.
  auto held = acquire_task_session_lock(f.config_path, config, 12);
  ASSERT_TRUE(held && *held);
  auto r = start(message());
  ASSERT_TRUE(r) << r.error().full();
  // The command never counts as running here: busy is its one status, and the acknowledgement
  // carries the reason.
  EXPECT_EQ(f.statuses(), Strings{"busy"});
  EXPECT_EQ(f.acks(), Strings{"busy/task_session_lock_busy"});
  EXPECT_FALSE(f.state->command_registry.is_active("cmd-1"));
  EXPECT_TRUE(lock_exists());  // still the other holder's
}

TEST_F(TaskStartTest, FailedRunIsWordedForTheUser) {
  // The script writes an error text and exits with 3; the wording shown to the user is built from
  // the exit code.
  runtime(test::RuntimeScript().err("Error: not logged in").exit(3));
  ASSERT_TRUE(start(message()));
  EXPECT_EQ(f.statuses(), (Strings{"running", "failed"}));
  EXPECT_EQ(f.acks(), (Strings{"running", "failed"}));
  Json p = last_connector_payload();
  EXPECT_EQ(p["content"], "DeepSeek-TUI execution failed: deepseek-tui exited with exit code: 3");
  EXPECT_EQ(p["diagnostic_status"], "exec_failed");
  EXPECT_TRUE(p["message"].is_string());
  // The command id is the last member of the payload, so this checks the order as well.
  EXPECT_EQ(p.back(), "cmd-1");
  EXPECT_FALSE(f.state->command_registry.is_active("cmd-1"));
  EXPECT_FALSE(lock_exists());
}

// A run that throws (out of memory, say) is closed as a failed run is: its
// failure event, then the final acknowledgement, and nothing left held.
TEST_F(TaskStartTest, ARunThatThrowsIsClosedAsFailed) {
  // One case throws a standard exception, whose text ends up in the reason, and one throws an int,
  // which carries no text and gets a fixed wording.
  struct Case {
    const char* name;
    std::function<void()> thrown;
    std::string reason;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "the connector stopped on an error: std::bad_alloc"},
      {"not an exception", [] { throw 7; }, "the connector stopped on an unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Replaces the recording function, so no runtime is started. The return after the throw is
    // there to satisfy the return type and is not reached.
    rig.options.run = [&](const adapters::RuntimeRunRequest&) -> adapters::RuntimeRunResult {
      c.thrown();
      return std::nullopt;
    };
    // The exception must not leave the handler. It is turned into a failed command, and the
    // handler itself returns success.
    ASSERT_TRUE(rig.start(rig.message()));
    EXPECT_EQ(rig.f.statuses(), (Strings{"running", "failed"}));
    EXPECT_EQ(rig.f.acks(), (Strings{"running", "failed"}));
    Json p = rig.last_connector_payload();
    EXPECT_EQ(p["content"], "DeepSeek-TUI execution failed: " + c.reason);
    EXPECT_TRUE(p["message"].is_string());
    EXPECT_FALSE(rig.f.state->command_registry.is_active("cmd-1"));
    EXPECT_FALSE(rig.lock_exists());
  }
}

TEST_F(TaskStartTest, ResumeUsesTheBoundSessionAndTheReducedPrompt) {
  bind_session("sess-old");
  runtime(test::RuntimeScript().out(R"({"type":"content","content":"ok"})"));  // reports no new session
  // The bundle holds recent conversation, which a resumed runtime already has. The prompt is
  // expected to name it as omitted instead of repeating it.
  Json m = message({{"context_bundle", Json{{"conversation_recent", Json::array({1})}, {"x", 1}}}});
  ASSERT_TRUE(start(m));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].resume_session, (adapters::RuntimeSession{"deepseek-tui", "sess-old"}));
  EXPECT_NE(runs[0].prompt.find("conversation_recent_omitted"), std::string::npos);
  // The arguments are noted one to a line, so this finds the option directly followed by its
  // value.
  EXPECT_NE(test::read_file(runtime_args).find("--resume\nsess-old\n"), std::string::npos);
  // The resumed session is bound again.
  EXPECT_EQ(session_records(), (Strings{"runtime_session_bound", "workspace_changed", "runtime_changed",
                                        "runtime_session_resume_attempted", "runtime_session_bound"}));
  EXPECT_EQ(last_connector_payload()["runtime_session_id"], "sess-old");
  EXPECT_EQ(f.statuses(), (Strings{"running", "completed"}));
}

TEST_F(TaskStartTest, FailedResumeAsksForRecoveryAfterLettingGo) {
  bind_session("sess-old");
  // Exits with 4 before any output, so the resume fails without having produced anything.
  runtime(test::RuntimeScript().exit(4));
  ASSERT_TRUE(start(message()));
  // The command is closed as completed and not as failed: the failure goes out as a hidden event
  // that asks the server to send the task again with its full context.
  EXPECT_EQ(f.statuses(), (Strings{"running", "completed"}));
  EXPECT_EQ(f.acks(), (Strings{"running", "completed"}));
  EXPECT_EQ(connector_events(), (Strings{"accepted/running", "runtime_session_resume_failed/running"}));
  Json p = last_connector_payload();
  EXPECT_EQ(p["visibility"], "hidden");
  EXPECT_EQ(p["runtime_session_id"], "sess-old");
  EXPECT_EQ(p["reason"], "deepseek-tui exited with exit code: 4");
  EXPECT_EQ(p["recovery_requested"], true);
  EXPECT_EQ(p["recovery_mode"], "server_redispatch_full_context");
  EXPECT_EQ(p["workspace_fingerprint"], "sha256:abc");
  EXPECT_EQ(session_records().back(), "runtime_session_resume_failed");
  // Lock and registration must both be free, or the start the server sends next for this task
  // would be met as busy or already running.
  EXPECT_FALSE(lock_exists());
  EXPECT_FALSE(f.state->command_registry.is_active("cmd-1"));
}

TEST_F(TaskStartTest, SessionIdsThatWouldBecomeOptionsAreNotResumed) {
  // The id begins with a dash, so on the command line after --resume it would be taken for
  // options. The start goes on without a session.
  Json m = message({{"runtime_session", Json{{"runtime_provider", "deepseek-tui"}, {"runtime_session_id", "-rf"}}}});
  ASSERT_TRUE(start(m));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].resume_session);
  EXPECT_EQ(test::read_file(runtime_args).find("-rf"), std::string::npos);
  // The prompt has to match that choice: a new session that was told it is being resumed would
  // lack the context it relies on.
  EXPECT_EQ(runs[0].prompt.find("Native runtime resume is active"), std::string::npos);
}

TEST_F(TaskStartTest, CancelDuringTheRunEndsItCancelledWithoutBinding) {
  // The marker is touched after the metadata line and before the hang, so once it exists the
  // session id has already been written.
  fs::path started = f.dir / "started";
  runtime(test::RuntimeScript().out(R"({"type":"metadata","meta":{"session_id":"sess-x"}})").touch(started).hang());
  test::StderrCapture quiet;
  // Set by the other thread when the handler returns, so the wait below also stops if the start
  // ends early.
  std::atomic<bool> ended{false};
  std::thread task([&] {
    auto r = handle_task_start(f.config_path, config, f.ends.link, f.state, message(), options);
    EXPECT_TRUE(r) << r.error().full();
    ended = true;
  });
  // Both conditions are needed. The marker shows that the script got that far, and the registry
  // must know the process, or the cancel would find nothing to stop.
  test::eventually([&] { return ended || (fs::exists(started) && f.state->command_registry.process_of("cmd-1")); });
  ASSERT_TRUE(handle_task_cancel(f.ends.link, *f.state, Json{{"task_id", 12}, {"connector_command_id", "cmd-1"}}));
  // The journal is read after the join, when the handler has written its last record.
  task.join();

  auto statuses = f.statuses();
  // The cancel handler and the ending run each record "cancelled". Sorting makes the comparison
  // independent of their order.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (Strings{"cancelled", "cancelled", "running"}));
  EXPECT_EQ(connector_events().back(), "task_cancelled/cancelled");
  // The cancel handler's event and the run's own end race each other; both are there.
  Strings cancelled;
  for (const auto& e : f.events())
    if (e["payload"].value("display_kind", "") == "task_cancelled") cancelled.push_back(e["payload"].value("content", ""));
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, (Strings{"Local runtime process was stopped.", "本次本地执行已停止。"}));
  EXPECT_EQ(f.acks().back(), "cancelled");
  EXPECT_EQ(session_records(), (Strings{"workspace_changed", "runtime_changed"}));  // nothing bound
  EXPECT_FALSE(f.state->command_registry.is_active("cmd-1"));
  EXPECT_FALSE(lock_exists());
}

TEST_F(TaskStartTest, AttachmentsReachThePromptAndAFailedDownloadStopsTheStart) {
  test::FakeWorkbench server;
  config.server_url = server.base_url();
  // The one path the server knows; any other download is answered with 404.
  server.set_route("GET /a/1", Json{{"body", "img"}});
  Json ok = message({{"attachments", Json::array({Json{{"id", "1"}, {"filename", "shot.png"},
                                                      {"content_type", "image/png"}, {"download_path", "/a/1"}}})}});
  ASSERT_TRUE(start(ok));
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].attachments.size(), 1u);
  // The downloaded file is still in place after the run, and its content is the body the route
  // gave.
  EXPECT_EQ(test::read_file(runs[0].attachments[0].local_path), "img");
  EXPECT_NE(runs[0].prompt.find("Attached local image files:\n- shot.png (image/png, id: 1) at "), std::string::npos);

  Json bad = message({{"connector_command_id", "cmd-2"},
                      {"attachments", Json::array({Json{{"id", "9"}, {"download_path", "/missing"}}})}});
  // Unlike a failed run, a failed download is returned as an error, and it is also journaled and
  // acknowledged as failed.
  auto r = start(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to download task attachments: attachment 9 download failed with HTTP 404 Not Found");
  // Still the first run: the download comes before the runtime is started.
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(connector_events().back(), "error/failed");
  EXPECT_EQ(last_connector_payload()["title"], "Attachment download failed");
  // The first pair belongs to cmd-1. cmd-2 was acknowledged as running before its download failed.
  EXPECT_EQ(f.acks(), (Strings{"running", "completed", "running", "failed"}));
  EXPECT_FALSE(lock_exists());
  // The same command may start again as a new one.
  ASSERT_TRUE(start(message({{"connector_command_id", "cmd-2"}})));
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(TaskStartTest, BookkeepingFailureStillLetsGoOfCommandAndLock) {
  fs::create_directories(f.paths.commands);  // "commands.jsonl" cannot be appended to
  // The status cannot be recorded, which the handler returns as an error. Letting go must not
  // depend on the journal, or the task would stay locked.
  auto r = start(message());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().plain().starts_with("failed to open journal"));
  EXPECT_FALSE(f.state->command_registry.is_active("cmd-1"));
  EXPECT_FALSE(lock_exists());
}

TEST_F(TaskStartTest, ThreadBodyReportsTheError) {
  test::StderrCapture err;
  // A thread has no caller to return an error to, so the body writes it to stderr. The message has
  // no task_id, which is the quickest way to an error.
  run_task_start_thread(f.config_path, config, f.ends.link, f.state, Json{{"type", "task.start"}});
  EXPECT_EQ(err.lines(), Strings{"task.start execution failed: task.start missing task_id"});
}

}  // namespace
}  // namespace tc
