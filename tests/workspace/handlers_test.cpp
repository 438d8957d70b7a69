/*
 * Sends workspace and git requests to their handlers and reads the answers from the receiving end
 * of a connector link. The fixture gives each test its own workspace folder and link: handlers
 * queue at ends.link, and the test takes messages out at ends.receiver in the order they were
 * queued. The later tests bring in other threads, one held inside a folder dialog and one watching
 * the workspace until it is told to stop. Two tests close the receiver first, to see what happens
 * when a reply cannot be queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "platform/host.h"
#include "workspace/handlers.h"
#include "support/workspace_helpers.h"
#include "workspace/replies.h"
#include "workspace/tree.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

struct Reply {
  Json message;
  SendTrace trace;
};

// Waits up to ten seconds, so it also serves replies queued by another thread. A timeout records a
// failure and returns an empty Reply, and a missing trace is recorded and replaced by a blank one,
// so the caller's checks go on. EXPECT is used because ASSERT needs a function that returns void.
Reply next_reply(server::WriterReceiver& receiver) {
  auto item = receiver.recv_timeout(10s);
  EXPECT_TRUE(item);
  if (!item) return {};
  EXPECT_TRUE(item->trace);
  return {*parse_json(item->json_text), item->trace.value_or(SendTrace{})};
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is written first so that the folder exists when workspace_at asks for its canonical
    // path.
    write_file(ws_dir / "src/a.txt", "hello");
    // Requests below name this one workspace both as "sha256:ws" and as plain "ws", and both are
    // expected to find it.
    list = {test::workspace_at(ws_dir, "ws", "sha256:ws")};
  }
  // Must stay above ws_dir, whose initializer reads it: members are initialized in the order they
  // are declared.
  TempDir tmp;
  fs::path ws_dir = tmp.path() / "ws";
  std::vector<config::WorkspaceConfig> list;
  server::LinkEnds ends = server::make_connector_link();
};

// The tree's reply is written as text straight from the walk: the same bytes
// as the dump of the reply's value, names that need escaping included.
TEST_F(HandlerTest, TreeReplyIsTheDumpOfItsValue) {
  // Windows names hold no quote, backslash or control character.
  const std::vector<std::string> names =
      platform::platform_name() == "windows"
          ? std::vector<std::string>{"caf\xC3\xA9", "bad\xFFutf8", "del\x7F", "\xF0\x9F\x98\x80 emoji"}
          : std::vector<std::string>{"quote\"d", "back\\slash", "tab\there", "caf\xC3\xA9", "bad\xFFutf8", "ctl\x01"};
  for (const std::string& name : names) write_file(ws_dir / "src" / path_from_utf8(name) / "f.txt", "x");
  const Json request{{"request_id", "t\"1"}, {"workspace_fingerprint", "ws"}, {"max_depth", 3}};
  ASSERT_TRUE(handle_workspace_tree(list, ends.link, request));
  // No waiting is needed: the tree handler has queued its reply by the time it returns.
  auto item = ends.receiver.try_recv();
  ASSERT_TRUE(item);
  // The expected text comes from a second walk of the same folder, so nothing may write to the
  // tree between the two walks.
  EXPECT_EQ(item->json_text, dump_compact(build_workspace_response("t\"1", workspace_tree_outcome(list, request)).message));
}

TEST_F(HandlerTest, EveryRequestIsAnsweredOnceWithItsTrace) {
  using Handler = Result<void> (*)(const std::vector<config::WorkspaceConfig>&, const server::ConnectorLink&, const Json&);
  // One function type fits all four handlers used, so a single table can hold them. The reason is
  // compared only when ok is false.
  struct Case { Handler handler; Json request; bool ok; std::string reason; };
  // Git status is expected to succeed although the test never makes the folder a repository.
  const Case cases[] = {
      {handle_workspace_read, Json{{"request_id", "r1"}, {"workspace_fingerprint", "ws"}, {"path", "src/a.txt"}}, true, ""},
      {handle_workspace_read, Json{{"request_id", 7}, {"path", "x"}}, false, "workspace.read missing workspace_fingerprint"},
      {handle_workspace_tree, Json{{"request_id", "r2"}, {"workspace_fingerprint", "sha256:ws"}}, true, ""},
      {handle_workspace_tree, Json{{"workspace_fingerprint", "nope"}}, false, "workspace not found: nope"},
      {handle_git_status, Json{{"request_id", "r3"}, {"workspace_fingerprint", "ws"}}, true, ""},
      {handle_git_diff, Json{{"request_id", "r4"}}, false, "git.diff missing workspace_fingerprint"},
      {handle_workspace_read, Json{{"request_id", "r5"}, {"workspace_fingerprint", "ws"}, {"path", "src/../../x"}},
       false, "path must stay inside authorized workspace: src/../../x"},
  };
  for (const auto& c : cases) {
    // True even for the refused requests: the result tells only whether a reply was queued.
    // "workspace not found: nope" shows up as ok=false in the message, not as the handler's error.
    ASSERT_TRUE(c.handler(list, ends.link, c.request)) << c.request.dump();
    Reply r = next_reply(ends.receiver);
    // A request without an id, such as the one for "nope", is expected to carry an empty string in
    // both the reply and the trace.
    const std::string id = json_string_at(c.request, "request_id").value_or("");
    EXPECT_EQ(r.message["type"], "workspace.response");
    EXPECT_EQ(r.message["request_id"], id);
    EXPECT_EQ(r.message["ok"], c.ok) << r.message.dump();
    EXPECT_EQ(r.trace.command_id, id);
    EXPECT_EQ(r.trace.phase, "ws_writer_sent");
    if (c.ok) {
      EXPECT_EQ(r.trace.detail, "message_type=workspace.response ok=true");
    } else {
      EXPECT_EQ(r.message["reason"], c.reason);
      EXPECT_EQ(r.trace.detail, "message_type=workspace.response ok=false reason=" + c.reason);
    }
    // The cases share one link, so a leftover reply would be taken for the answer to the next
    // case.
    EXPECT_EQ(ends.receiver.size(), 0u);  // exactly one reply
  }
  // Once the connection's writer is gone, the reply cannot be queued: that is the handler's error.
  ends.receiver.close();
  auto stopped = handle_workspace_tree(list, ends.link, Json{{"workspace_fingerprint", "ws"}});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().plain(), "connector websocket writer stopped");
}

TEST_F(HandlerTest, ProbeSavesIntoTheSharedConfiguration) {
  config::SharedConfig shared(tmp.path() / "config.json", config::default_connector_config());
  ASSERT_TRUE(handle_workspace_probe(shared, ends.link, Json{{"request_id", "p"}, {"path", ws_dir.string()}, {"save", true}}));
  Reply r = next_reply(ends.receiver);
  EXPECT_EQ(r.message["ok"], true);
  // The request gives no label; "ws" is the last component of the path it sent.
  EXPECT_EQ(r.message["payload"]["label"], "ws");
  ASSERT_EQ(shared.workspaces().size(), 1u);
  // Reading the file back shows that the probe wrote to disk; the comparison below then requires
  // the file and the configuration in memory to agree.
  auto loaded = config::load_config(tmp.path() / "config.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->workspaces, shared.workspaces());
}

TEST_F(HandlerTest, PickRunsOnItsOwnThreadAndSaves) {
  auto shared = std::make_shared<config::SharedConfig>(tmp.path() / "config.json", config::default_connector_config());
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::string seen_title;
  // Stands in for a user who leaves the dialog open: it blocks on the pick's thread until the test
  // sets release. It captures the test's locals by reference, so it must return before they go
  // away.
  FolderDialog dialog = [&](const std::string& title) -> Result<std::string> {
    std::unique_lock<std::mutex> l(m);
    seen_title = title;
    // The predicate covers both orders: if release is set before the dialog gets here, the wait
    // ends at once instead of missing the notification.
    cv.wait(l, [&] { return release; });
    // The blank and the newline around the path must be gone by the time the reply is built, since
    // the payload is compared with the bare folder.
    return " " + ws_dir.string() + "\n";
  };
  std::string err = test::capture_fd(2, [&] {
    // A failing ASSERT in here leaves only the lambda, so capture_fd still restores standard error
    // and the checks after it still run.
    ASSERT_TRUE(handle_workspace_pick(shared, ends.link, Json{{"request_id", "pick-1"}, {"save", true}}, dialog));
    // The dialog is open; the connection goes on answering other requests.
    ASSERT_TRUE(handle_workspace_tree(shared->workspaces(), ends.link, Json{{"request_id", "t"}, {"workspace_fingerprint", "x"}}));
    // Workspace "x" is unknown, so this answer is a refusal, which is enough here: only the id is
    // checked. It has to come out first, because the pick cannot answer while release is false.
    EXPECT_EQ(next_reply(ends.receiver).message["request_id"], "t");
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    cv.notify_all();
    Reply r = next_reply(ends.receiver);
    EXPECT_EQ(r.message["request_id"], "pick-1");
    EXPECT_EQ(r.message["ok"], true) << r.message.dump();
    EXPECT_EQ(r.message["payload"]["path"], ws_dir.string());
  });
  EXPECT_EQ(seen_title, "Select workspace folder");
  ASSERT_EQ(shared->workspaces().size(), 1u);
  // The workspace is then found by the connection's next requests.
  ASSERT_TRUE(handle_workspace_read(shared->workspaces(), ends.link,
                                    Json{{"workspace_fingerprint", shared->workspaces()[0].fingerprint}, {"path", "src/a.txt"}}));
  EXPECT_EQ(next_reply(ends.receiver).message["payload"]["content"], "hello");
  // Offsets in the captured text stand for the order of events: each phase must be found, and
  // spawned must come before started, and started before completed.
  auto spawned = err.find("command_id=pick-1 phase=workspace_pick_spawned message_type=workspace.pick\n");
  auto started = err.find("command_id=pick-1 phase=workspace_pick_started message_type=workspace.pick\n");
  auto completed = err.find("command_id=pick-1 phase=workspace_pick_completed message_type=workspace.pick\n");
  ASSERT_NE(spawned, std::string::npos) << err;
  ASSERT_NE(started, std::string::npos) << err;
  ASSERT_NE(completed, std::string::npos) << err;
  EXPECT_LT(spawned, started);
  EXPECT_LT(started, completed);
}

// Two things go wrong here, a cancelled dialog and a closed queue. The text looked for names the
// queue, as there is no connection left to carry the cancellation.
TEST_F(HandlerTest, PickWhoseReplyCannotBeQueuedReportsItself) {
  auto shared = std::make_shared<config::SharedConfig>(tmp.path() / "config.json", config::default_connector_config());
  std::atomic<bool> done{false};
  FolderDialog dialog = [&](const std::string&) -> Result<std::string> { return fail("directory selection cancelled"); };
  ends.receiver.close();
  std::string err = test::capture_fd(2, [&] {
    // Calls the thread function directly, so the test has a thread to join and the capture ends
    // only after everything has been written.
    std::thread t(run_workspace_pick_thread, shared, ends.link, Json{{"request_id", ""}}, dialog);
    t.join();
    done = true;
  });
  EXPECT_NE(err.find("command_id= phase=workspace_pick_failed message_type=workspace.pick error=connector websocket "
                     "writer stopped\n"),
            std::string::npos)
      << err;
  // The leading newline requires this message to start a line of its own, after earlier output.
  EXPECT_NE(err.find("\nworkspace.pick failed: connector websocket writer stopped\n"), std::string::npos) << err;
}

TEST_F(HandlerTest, WatcherThreadQueuesNoticesWithTheirTrace) {
  std::stop_source stop;
  // std::thread copies its arguments, so the watcher works on its own copy of the link, the list
  // and the token.
  std::thread watcher(run_workspace_watcher_thread, ends.link, list, stop.get_token());
  // Changes made before the watch is set are not seen; repeat until one arrives.
  std::optional<server::OutgoingMessage> item;
  // Each try waits out the quiet time that a change starts.
  // Wine reports no change inside a folder that was there when the watch began.
  const std::string changed = platform::platform_name() == "windows" ? "a.txt" : "src/a.txt";
  // At most five tries of two seconds each. The text differs every time ("v0", "v1"), so each
  // write really changes the file.
  for (int i = 0; i < 5 && !item; ++i) {
    write_file(ws_dir / changed, "v" + std::to_string(i));
    item = ends.receiver.recv_timeout(2s);
  }
  // Stopping and joining come before the first ASSERT: an early return with the thread still
  // joinable would end the whole test program.
  stop.request_stop();
  watcher.join();
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->trace);
  // The loop ends at the first message received, hence the number 1.
  EXPECT_EQ(item->trace->command_id, "workspace-watch-1");
  EXPECT_EQ(item->trace->detail, "message_type=workspace.changed");
  Json m = *parse_json(item->json_text);
  EXPECT_EQ(m["type"], "workspace.changed");
  EXPECT_EQ(m["workspace_fingerprint"], "sha256:ws");
  EXPECT_EQ(m["changes"][0]["path"], changed);
}

}  // namespace
}  // namespace tc::workspace
