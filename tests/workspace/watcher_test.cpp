#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/json.h"
#include "platform/host.h"
#include "support/workspace_helpers.h"
#include "workspace/watcher.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

TEST(ChangeBatcher, DropRulesKindsAndOwners) {
  std::vector<config::WorkspaceConfig> list = {test::workspace_at("/w/outer/inner", "A", "sha256:a"),
                                       test::workspace_at("/w/outer", "B", "sha256:b")};
  ChangeBatcher b(list);
  for (std::string dropped :
       {"/w/outer/node_modules/x.js", "/w/outer/inner/.git/index", "/w/outer/target-release/app",
        "/w/outer/.env.local", "/w/outer/keys/server.PEM", "/w/outer/notes.txt~", "/w/outer/Report.TMP",
        "/w/outer/video.part", "/w/outer/setup.crdownload", "/w/outer/.a.swp", "/elsewhere/x", "/w/outer",
        "/w/outerx/file", "/w/outer/.."})
    b.add(dropped, WorkspaceChangeKind::Created);
  EXPECT_TRUE(b.empty());

  b.add("/w/outer/inner/src/app.ts", WorkspaceChangeKind::Created);
  b.add("/w/outer/inner/src/app.ts", WorkspaceChangeKind::Modified);  // a later kind replaces the earlier
  b.add("/w/outer/inner", WorkspaceChangeKind::Renamed);                // A's root itself belongs to B
  b.add("/w/outer/readme.md", WorkspaceChangeKind::Modified);
  auto pending = b.take();
  EXPECT_TRUE(b.empty());
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(dump_compact(build_change_list(pending["sha256:a"].changes)),
            R"([{"path":"src/app.ts","kind":"modified"}])");
  EXPECT_TRUE(pending["sha256:a"].tree_may_change);  // raised by the creation, and it stays raised
  EXPECT_EQ(dump_compact(build_change_list(pending["sha256:b"].changes)),
            R"([{"path":"inner","kind":"renamed"},{"path":"readme.md","kind":"modified"}])");
}

TEST(ChangeBatcher, CapsEachBatchAt200Paths) {
  ChangeBatcher b({test::workspace_at("/w", "w", "sha256:w")});
  for (int i = 0; i < 250; ++i) b.add("/w/f" + std::to_string(1000 + i), WorkspaceChangeKind::Modified);
  EXPECT_FALSE(b.pending().at("sha256:w").tree_may_change);
  b.add("/w/f1000", WorkspaceChangeKind::Deleted);  // a full batch is not updated ...
  auto batch = b.take().at("sha256:w");
  ASSERT_EQ(batch.changes.size(), 200u);
  EXPECT_EQ(batch.changes.begin()->first, "f1000");
  EXPECT_EQ(batch.changes.begin()->second, WorkspaceChangeKind::Modified);
  EXPECT_EQ(batch.changes.rbegin()->first, "f1199");
  EXPECT_TRUE(batch.tree_may_change);  // ... but a deletion still raises the flag
}

TEST(SendWorkspaceChanged, OneMessagePerWorkspaceInFingerprintOrder) {
  PendingChangeSet pending;
  pending["sha256:b"].changes["x"] = WorkspaceChangeKind::Changed;
  pending["sha256:a"].changes["y"] = WorkspaceChangeKind::Deleted;
  pending["sha256:a"].tree_may_change = true;
  std::vector<std::pair<Json, std::string>> sent;
  ChangeNoticeSink sink = [&](Json m, const std::string& id) -> Result<void> {
    sent.emplace_back(std::move(m), id);
    return {};
  };
  std::uint64_t seq = 1;
  ASSERT_TRUE(send_workspace_changed(sink, seq, pending));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(seq, 3u);
  Json first = sent[0].first;
  EXPECT_EQ(sent[0].second, "workspace-watch-1");
  EXPECT_EQ(sent[1].second, "workspace-watch-2");
  std::string at = first["at"];
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  first.erase("at");
  EXPECT_EQ(dump_compact(first), R"({"type":"workspace.changed","workspace_fingerprint":"sha256:a","seq":1,)"
                                 R"("changes":[{"path":"y","kind":"deleted"}],"tree_may_change":true})");
  EXPECT_EQ(sent[1].first["seq"], 2);

  std::uint64_t top = UINT64_MAX;
  ASSERT_TRUE(send_workspace_changed(sink, top, pending));
  EXPECT_EQ(top, UINT64_MAX);  // stays at its largest value
  EXPECT_EQ(sent[3].first["seq"], UINT64_MAX);

  int calls = 0;
  ChangeNoticeSink broken = [&](Json, const std::string&) -> Result<void> {
    ++calls;
    return fail("connector websocket writer stopped");
  };
  EXPECT_EQ(send_workspace_changed(broken, seq, pending).error().full(), "connector websocket writer stopped");
  EXPECT_EQ(calls, 1);  // the rest of the batches are dropped
}

// Runs the real watcher on its own thread and collects what it sends and logs.
class LiveWatcher {
 public:
  explicit LiveWatcher(std::vector<config::WorkspaceConfig> list, bool broken_sink = false) {
    thread_ = std::thread([this, list = std::move(list), broken_sink] {
      ChangeNoticeSink sink = [this, broken_sink](Json m, const std::string&) -> Result<void> {
        if (broken_sink) return fail("connector websocket writer stopped");
        std::lock_guard<std::mutex> g(mutex_);
        messages_.push_back(std::move(m));
        cv_.notify_all();
        return {};
      };
      WatcherLog log = [this](const std::string& line) {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back(line);
        cv_.notify_all();
      };
      run_workspace_watcher_with(list, stop_.get_token(), sink, log);
      std::lock_guard<std::mutex> g(mutex_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~LiveWatcher() { stop(); }
  void stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool wait_line(const std::string& prefix) {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, 10s, [&] {
      for (const auto& s : lines_)
        if (s.starts_with(prefix)) return true;
      return false;
    });
  }
  bool wait_messages(std::size_t n) {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, 10s, [&] { return messages_.size() >= n; });
  }
  bool wait_done() {
    std::unique_lock<std::mutex> l(mutex_);
    return cv_.wait_for(l, 10s, [&] { return done_; });
  }
  std::vector<Json> messages() {
    std::lock_guard<std::mutex> g(mutex_);
    return messages_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> messages_;
  std::vector<std::string> lines_;
  bool done_ = false;
  std::thread thread_;
};

// The number of inotify watches this process holds.
std::size_t inotify_watches() {
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("inotify wd:")) ++count;
  }
  return count;
}

// Wine (which runs the Windows suite) reports no change inside a folder that
// existed before the watch began, so there the saved file lies at the root.
TEST(LiveWatcherTest, BatchesRealChangesAndSkipsDroppedFolders) {
  const bool linux = platform::platform_name() == "linux";
  const std::string saved = linux ? "src/app.ts" : "app.ts";
  TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  write_file(ws / saved, "1");
  write_file(ws / "old.txt", "x");
  for (std::string d : {"node_modules/a/b/c", ".git/objects/aa", "Target-Release/x/y"}) fs::create_directories(ws / d);
  const std::size_t before = linux ? inotify_watches() : 0;
  LiveWatcher w({test::workspace_at(ws, "ws", "sha256:ws")});
  ASSERT_TRUE(w.wait_line("workspace watcher active for 1 workspace(s)"));
  if (linux) {
    EXPECT_EQ(inotify_watches() - before, 2u);  // the root and src only
  }

  for (int i = 0; i < 4; ++i) {
    write_file(ws / saved, std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }
  write_file(ws / "node_modules/a/b/c/x.js", "x");
  write_file(ws / ".env.local", "S=1");
  ASSERT_TRUE(w.wait_messages(1));
  std::this_thread::sleep_for(700ms);
  auto first = w.messages();
  ASSERT_EQ(first.size(), 1u);  // several saves, one notice
  EXPECT_EQ(first[0]["seq"], 1);
  EXPECT_EQ(dump_compact(first[0]["changes"]), R"([{"path":")" + saved + R"(","kind":"modified"}])");
  EXPECT_EQ(first[0]["tree_may_change"], false);

  fs::rename(ws / "old.txt", ws / "new.txt");
  ASSERT_TRUE(w.wait_messages(2));
  auto second = w.messages()[1];
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(dump_compact(second["changes"]),
            R"([{"path":"new.txt","kind":"renamed"},{"path":"old.txt","kind":"renamed"}])");
  EXPECT_EQ(second["tree_may_change"], true);

  // A folder made with contents at once: the contents are seen as well;
  // nothing in a new artefact folder is.
  fs::create_directories(ws / "pkg/deep");
  write_file(ws / "pkg/deep/made.txt", "x");
  fs::create_directories(ws / "pkg/node_modules");
  write_file(ws / "pkg/node_modules/dropped.js", "x");
  ASSERT_TRUE(w.wait_messages(3));
  std::this_thread::sleep_for(700ms);
  std::string third;
  for (std::size_t i = 2; i < w.messages().size(); ++i) third += dump_compact(w.messages()[i]["changes"]);
  EXPECT_NE(third.find(R"("path":"pkg/deep/made.txt")"), std::string::npos) << third;
  EXPECT_EQ(third.find("dropped.js"), std::string::npos) << third;
  // The new folder is watched too.
  write_file(ws / "pkg/deep/later.txt", "y");
  const std::size_t seen = w.messages().size();
  ASSERT_TRUE(w.wait_messages(seen + 1));
  EXPECT_NE(dump_compact(w.messages().back()).find("pkg/deep/later.txt"), std::string::npos);

  // The root folder deleted while watched: the watcher carries on quietly.
  fs::remove_all(ws);
  std::this_thread::sleep_for(800ms);
  w.stop();
  for (const auto& line : w.lines()) EXPECT_FALSE(line.starts_with("workspace watcher stopped")) << line;
}

TEST(LiveWatcherTest, TwoWorkspacesInOneQuietPeriodAndFlushOnStop) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "a");
  fs::create_directories(tmp.path() / "b");
  LiveWatcher w({test::workspace_at(tmp.path() / "b", "b", "sha256:2"),
                 test::workspace_at(tmp.path() / "a", "a", "sha256:1")});
  ASSERT_TRUE(w.wait_line("workspace watcher active for 2 workspace(s)"));
  write_file(tmp.path() / "b/x", "1");
  write_file(tmp.path() / "a/y", "1");
  ASSERT_TRUE(w.wait_messages(2));
  auto m = w.messages();
  EXPECT_EQ(m[0]["workspace_fingerprint"], "sha256:1");
  EXPECT_EQ(m[0]["seq"], 1);
  EXPECT_EQ(m[1]["workspace_fingerprint"], "sha256:2");
  EXPECT_EQ(m[1]["seq"], 2);

  write_file(tmp.path() / "a/z", "1");
  std::this_thread::sleep_for(300ms);
  w.stop();  // the pending batch goes out before the thread ends
  EXPECT_EQ(w.messages().size(), 3u);
}

TEST(LiveWatcherTest, SkippedRootsAndAStoppedWriter) {
  TempDir tmp;
  {
    LiveWatcher w({test::workspace_at(tmp.path() / "gone", "old", "sha256:x")});
    ASSERT_TRUE(w.wait_done());  // nothing to watch: it ends by itself
    EXPECT_EQ(w.lines(), (std::vector<std::string>{
                             "workspace watcher skipped 'old': workspace 'old' is no longer available on this device. "
                             "Reconnect or update the local directory path."}));
  }
  LiveWatcher w({test::workspace_at(tmp.path(), "t", "sha256:t")}, /*broken_sink=*/true);
  ASSERT_TRUE(w.wait_line("workspace watcher active"));
  write_file(tmp.path() / "f.txt", "x");
  ASSERT_TRUE(w.wait_line("workspace watcher stopped: connector websocket writer stopped"));
  EXPECT_TRUE(w.wait_done());
}

}  // namespace
}  // namespace tc::workspace
