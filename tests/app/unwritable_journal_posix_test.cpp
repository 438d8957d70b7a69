// The journal when it cannot be written, through the built binary: a full
// disk, a journal file made immutable during a task, acknowledgements that
// cannot be recorded. Every start is answered, a task the journal stops ends
// "failed" at once, what was left open is closed once writing works again,
// nothing is sent again and again meanwhile, and standard error says it once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "common/json.h"
#include "platform/process_tree.h"
#include "support/connector_home.h"
#include "support/fake_workbench.h"
#include "support/harness.h"

namespace tc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets or clears the immutable flag; false when the file system has none.
bool set_immutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Files made immutable for the scope, so that the folder can be removed after.
struct Immutable {
  std::vector<fs::path> paths;
  bool set(const fs::path& path) {
    if (!set_immutable(path, true)) return false;
    paths.push_back(path);
    return true;
  }
  void clear() {
    for (auto& p : paths) (void)set_immutable(p, false);
    paths.clear();
  }
  ~Immutable() { clear(); }
};

// A connector home with a scripted DeepSeek-TUI stand-in (Python).
struct Home : test::ConnectorHome {
  fs::path conf = dir / "conf";
  fs::path reliability = conf / "reliability";
  fs::path pid_file = dir / "runtime.pid";

  void write_config(const test::FakeWorkbench& fake, const std::string& runtime_body) const {
    auto runtime = dir / "bin" / "deepseek-tui";
    test::write_script(runtime, "#!/usr/bin/python3\nimport json, os, sys, time\n"
                                "if sys.argv[1:] == ['--version']:\n"
                                "    print('deepseek-tui 0.8.40')\n"
                                "    sys.exit(0)\n"
                                "open(" + Json(pid_file.string()).dump() + ", 'w').write(str(os.getpid()))\n"
                                "def say(text):\n"
                                "    print(json.dumps({'type': 'content', 'content': text}), flush=True)\n" +
                                    runtime_body);
    ConnectorHome::write_config(config_with_runtime(fake, runtime));
  }

  std::future<test::RunResult> run(const test::FakeWorkbench& fake) const {
    return std::async(std::launch::async, [this, env = fake.client_env()] {
      test::RunOptions o;
      o.env = env;
      return test::run_connector(dir.path(), args({"run", "--once"}), o);
    });
  }

  std::string log() const { return fs::exists(ws_log) ? test::read_file(ws_log) : ""; }
  // The connector's text frames, parsed.
  std::vector<Json> sent() const { return sent_messages(); }
  std::vector<Json> of_type(const std::string& type) const {
    std::vector<Json> out;
    for (auto& m : sent())
      if (m["type"] == type) out.push_back(m);
    return out;
  }
  // The acknowledgements in the order they first came (replay may repeat one
  // before the server's acknowledgement of it is written).
  std::vector<Json> acks() const {
    std::vector<Json> out;
    std::set<std::string> seen;
    for (auto& m : of_type("task.command.ack"))
      if (seen.insert(m.value("ack_id", "")).second) out.push_back(m);
    return out;
  }
  std::vector<std::string> ack_statuses() const {
    std::vector<std::string> out;
    for (auto& m : acks()) out.push_back(m.value("status", ""));
    return out;
  }
  // When the first frame from the connector holding `part` arrived (CLOCK_MONOTONIC, ns), or 0.
  std::int64_t arrival(const std::string& part) const {
    std::string text = log();
    for (std::size_t pos = 0, end; pos < text.size(); pos = end + 1) {
      end = text.find('\n', pos);
      if (end == std::string::npos) break;
      auto e = parse_json(std::string_view(text).substr(pos, end - pos));
      if (e && e->value("event", "") == "frame" && e->value("data", "").find(part) != std::string::npos)
        return e->value("t_ns", std::int64_t{0});
    }
    return 0;
  }
  bool told_journal_failed() const {
    for (auto& m : of_type("task.event"))
      if (m["status"] == "failed" && m["payload"].value("diagnostic_status", "") == "journal_write_failed") return true;
    return false;
  }
};

// The server answers journal.sync and acknowledges every event and every
// command acknowledgement, so that replay has nothing of its own to send.
Json ws(const Home& home, Json connection) {
  connection["replies"]["journal.sync"] = Json::array({{{"type", "journal.sync.result"}}});
  connection["replies"]["task.event"] =
      Json::array({{{"type", "task.event.ack"}, {"event_id", "{event_id}"}, {"task_id", 77}}});
  connection["replies"]["task.command.ack"] = Json::array({{{"type", "task.command.ack.ack"}, {"ack_id", "{ack_id}"}}});
  return Json{{"websocket", {{"log", home.ws_log.string()}, {"connections", Json::array({connection})}}}};
}

Json task_start() {
  return {{"type", "task.start"}, {"task_id", 77}, {"connector_command_id", "cmd-77"},
          {"workspace_fingerprint", "sha256:p"}, {"prompt", "go"}};
}

Json expect(const std::string& text) { return {{"op", "expect"}, {"contains", text}}; }

// The closing acknowledgement ("reason" follows the status only there).
const char* kFailedAck = "\"status\":\"failed\",\"reason\"";

using test::eventually;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The configuration folder on a 2 MB tmpfs filled to the last byte: the
// start is answered "failed" with the disk's error at once, and closed in
// the journal as soon as space is freed, without a restart.
TEST(UnwritableJournal, AStartOnAFullDiskIsAnsweredAndClosedOnceThereIsSpace) {
  test::FakeWorkbench fake;
  Home home;
  fs::create_directories(home.conf);
  if (::mount("tmpfs", home.conf.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home.conf};
  home.write_config(fake, "say('should not run')\n");
  fake.set_script(ws(home, {{"steps",
                             {expect("\"journal.sync\""),
                              {{"op", "json"}, {"message", task_start()}},
                              expect(kFailedAck),
                              expect("journal_write_failed"),
                              expect(kFailedAck),
                              {{"op", "close"}, {"code", 1000}}}}}));
  {
    int fd = ::open((home.conf / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(65536, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }
  auto running = home.run(fake);
  ASSERT_TRUE(eventually([&] { return !home.ack_statuses().empty(); })) << home.log();
  std::cout << "task.start answered after "
            << (home.arrival(kFailedAck) - home.arrival("\"journal.sync\"")) / 1000000 << " ms (from journal.sync)\n";
  auto first = home.acks().front();
  EXPECT_EQ(first["status"], "failed");
  EXPECT_NE(first.value("reason", "").find("No space left on device"), std::string::npos) << first.dump();
  EXPECT_FALSE(fs::exists(home.reliability / "commands.jsonl") &&
               test::read_file(home.reliability / "commands.jsonl").find("cmd-77") != std::string::npos);
  fs::remove(home.conf / "filler");

  auto r = running.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.ack_statuses(), (std::vector<std::string>{"failed", "failed"})) << home.log();
  EXPECT_TRUE(home.told_journal_failed()) << home.log();
  EXPECT_NE(test::read_file(home.reliability / "commands.jsonl").find("\"status\":\"failed\""), std::string::npos);
  EXPECT_EQ(count(r.err, "the journal cannot be written"), 1u) << r.err;
  EXPECT_EQ(count(r.err, "the journal can be written again"), 1u) << r.err;
  EXPECT_FALSE(fs::exists(home.pid_file)) << "the runtime ran without a journal";
}

// events.jsonl made immutable while the runtime streams: the runtime is
// ended and the task answered "failed" with the journal's error at once;
// once the file can be written again the task is closed in the journal.
// Nothing was sent that the journal does not hold.
TEST(UnwritableJournal, ATaskWhoseEventsCannotBeJournaledEndsFailedAtOnce) {
  test::FakeWorkbench fake;
  Home home;
  home.write_config(fake, "say('working')\nfor i in range(6000):\n    time.sleep(0.05)\n    say('tick %d' % i)\n");
  fake.set_script(ws(home, {{"steps",
                             {expect("\"journal.sync\""),
                              {{"op", "json"}, {"message", task_start()}},
                              expect("working"),
                              expect(kFailedAck),
                              expect("journal_write_failed"),
                              expect(kFailedAck),
                              {{"op", "close"}, {"code", 1000}}}}}));
  auto running = home.run(fake);
  ASSERT_TRUE(eventually([&] { return home.log().find("working") != std::string::npos; })) << home.log();
  Immutable immutable;
  const auto made_immutable = std::chrono::steady_clock::now();
  if (!immutable.set(home.reliability / "events.jsonl")) {
    (void)platform::kill_process_tree(static_cast<std::uint32_t>(std::stoul(test::read_file(home.pid_file))));
    GTEST_SKIP() << "no immutable flag on this file system";
  }
  ASSERT_TRUE(eventually([&] { return home.arrival(kFailedAck) != 0; })) << home.log();
  std::cout << "failed answer " << (home.arrival(kFailedAck) - made_immutable.time_since_epoch().count()) / 1000000
            << " ms after the journal file became immutable\n";
  auto failed = home.acks().back();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_NE(failed.value("reason", "").find("events.jsonl: Operation not permitted"), std::string::npos)
      << failed.dump();
  const auto runtime = static_cast<std::uint32_t>(std::stoul(test::read_file(home.pid_file)));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_running(runtime); }));
  immutable.clear();

  auto r = running.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.ack_statuses(), (std::vector<std::string>{"running", "failed", "failed"})) << home.log();
  EXPECT_TRUE(home.told_journal_failed()) << home.log();
  const std::string journaled = test::read_file(home.reliability / "events.jsonl");
  for (auto& event : home.of_type("task.event"))
    EXPECT_NE(journaled.find(event.value("event_id", "?")), std::string::npos) << event.dump();
  EXPECT_EQ(count(r.err, "the journal cannot be written"), 1u) << r.err;
}

// acks.log and command-ack-acks.log cannot be written: the server's
// acknowledgements neither end the connection nor make the connector send
// the same records again on every replay pass.
TEST(UnwritableJournal, AcknowledgementsThatCannotBeWrittenAreNotSentAgain) {
  test::FakeWorkbench fake;
  Home home;
  home.write_config(fake, "say('one')\nsay('two')\n");
  fs::create_directories(home.reliability);
  test::write_file(home.reliability / "acks.log", "");
  test::write_file(home.reliability / "command-ack-acks.log", "");
  Immutable immutable;
  if (!immutable.set(home.reliability / "acks.log") || !immutable.set(home.reliability / "command-ack-acks.log"))
    GTEST_SKIP() << "no immutable flag on this file system";
  Json connection = {{"steps",
                      {expect("\"journal.sync\""),
                       {{"op", "json"}, {"message", task_start()}},
                       expect("\"status\":\"completed\""),
                       // Three replay passes.
                       {{"op", "sleep"}, {"ms", 7000}},
                       {{"op", "close"}, {"code", 1000}}}}};
  fake.set_script(ws(home, connection));
  auto r = home.run(fake).get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, int> sends;
  for (auto& m : home.sent())
    if (m["type"] == "task.event" || m["type"] == "task.command.ack")
      ++sends[m.value("event_id", m.value("ack_id", "?"))];
  EXPECT_GE(sends.size(), 4u) << home.log();
  for (auto& [id, n] : sends) EXPECT_EQ(n, 1) << id << "\n" << home.log();
  EXPECT_EQ(count(r.err, "the journal cannot be written"), 1u) << r.err;
}

}  // namespace
}  // namespace tc
