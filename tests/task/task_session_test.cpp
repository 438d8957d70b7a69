/*
 * Exercises the files kept for each task beside the configuration: where they live, who may hold a
 * task's lock, and which runtime session a later start resumes. Lock cases put a file of chosen
 * content and age in place, then look at the result, the file and the trace on stderr. Session
 * cases append records to the task's JSON lines file and read the bound session back; selection
 * then weighs a bound session against the one a message names. The expected paths come from the
 * same functions the code uses, and only the path test spells them out in full.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/json.h"
#include "common/crypto.h"
#include "journal/journal.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/capture_stderr.h"
#include "support/harness.h"
#include "support/scripted_runtime.h"
#include "task/task_session.h"

namespace tc {
using namespace tc::task;
namespace {

using namespace std::chrono_literals;

config::ConnectorConfig config_with(std::optional<std::string> server, std::string device) {
  config::ConnectorConfig c;
  c.server_url = std::move(server);
  c.device_id = std::move(device);
  return c;
}

// Moves the last write time back by the given age, or forward when future is set: 10s gives ten
// seconds ago, or ten seconds from now. The time is cut to whole seconds, so a file can look up to
// a second older than asked.
void set_age(const std::filesystem::path& p, std::chrono::seconds age_or_future, bool future = false) {
  auto now = std::chrono::system_clock::now();
  auto t = future ? now + age_or_future : now - age_or_future;
  std::filesystem::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::seconds>(t)));
}

// A pid that does not belong to a running process: a child that has been reaped.
std::uint32_t dead_pid() {
  // The folder holds the script the child runs, so it must outlive the child; waiting below before
  // the return ensures that.
  test::TempDir dir;
  platform::SpawnOptions o;
  o.argv = {test::write_runtime(dir / "done", test::RuntimeScript().exit(0)).string()};
  auto child = platform::spawn_process(o);
  EXPECT_TRUE(child);
  auto pid = static_cast<std::uint32_t>(child->pid());
  // Reaping is what frees the pid. A child that has exited but was not waited for could still be
  // reported as running.
  EXPECT_TRUE(child->wait());
  return pid;
}

TEST(TaskSessionPaths, KeyAndFileNames) {
  // The key is the first 16 hex digits of the SHA-256 of server, newline and device. A missing
  // server is hashed as the word "unpaired".
  EXPECT_EQ(task_session_key(config_with(std::nullopt, "abc")), sha256_hex("unpaired\nabc").substr(0, 16));
  auto base = task_session_key(config_with("https://WB.example.com", "d"));
  // Letter case, trailing slashes and surrounding white space, the ideographic space U+3000
  // included, must not change the key, or the same server written differently would lose its task
  // files.
  for (const char* same : {"https://wb.example.com/", "  https://wb.EXAMPLE.com///\t", "\u3000https://wb.example.com"})
    EXPECT_EQ(task_session_key(config_with(same, "d")), base) << same;
  // An empty server is not a missing one: it hashes as an empty first line and not as "unpaired".
  EXPECT_EQ(task_session_key(config_with("", "d")), sha256_hex("\nd").substr(0, 16));
  EXPECT_NE(task_session_key(config_with("https://wb.example.com", "e")), base);

  auto c = config_with(std::nullopt, "abc");
  auto key = task_session_key(c);
  // A negative id keeps its sign, so -7 gives "task--7".
  EXPECT_EQ(task_session_path("/home/u/.config/tc/config.json", c, -7),
            std::filesystem::path("/home/u/.config/tc/reliability/task-sessions/" + key + "/task--7.jsonl"));
  // A configuration path without a folder puts the files under "./".
  EXPECT_EQ(task_session_lock_path("config.json", c, 12), std::filesystem::path("./reliability/task-sessions/" + key + "/task-12.lock"));
}

TEST(TaskSessionLock, OwnerPidWords) {
  // The text is read word by word and the first word that is "pid=" with a valid number wins, so
  // "pid=4242x pid=17" gives 17. One plus sign is accepted; two plus signs, a minus sign or no
  // digits are not. 4294967295 is the largest 32-bit value and passes, one more does not fit.
  // "apid=3" does not begin with "pid=" and is skipped.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"2025-03-04T10:15:12+00:00 pid=4242\n", 4242},
      {"x pid=+4242", 4242},
      {"pid=4242x pid=17", 17},
      {"pid=", std::nullopt},
      {"pid=-5", std::nullopt},
      {"pid=4294967296", std::nullopt},
      {"pid=4294967295", 4294967295u},
      {"apid=3 pid=++3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_owner_pid(c.text), c.pid) << c.text;
}

// The members build on each other in this order: the lock path needs the configuration path and
// the configuration, and these need the folder.
struct LockFixture {
  test::TempDir dir;
  std::filesystem::path config_path = dir / "config.json";
  config::ConnectorConfig config = config_with("https://wb", "dev");
  std::filesystem::path lock = task_session_lock_path(config_path, config, 5);
  // Short waits, so that a lock that stays held is reported as busy without slowing the tests.
  LockWait quick{300ms, 20ms};
};

TEST(TaskSessionLock, TakenWrittenAndReleased) {
  LockFixture f;
  // The answer has two layers: an error when the lock could not be handled at all, and inside a
  // success either the held lock or nothing when someone else has it.
  auto got = acquire_task_session_lock(f.config_path, f.config, 5, f.quick);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  std::string text = test::read_file(f.lock);
  // The content is a UTC timestamp and the pid of this process, ended by a newline. The pid is
  // what a later start reads to judge whether the owner still runs.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT[\d:.]+\+00:00 pid=)" + std::to_string(platform::current_process_id()) + "\n")))
      << text;
  // Held by this very process: never taken over, so a second start is busy.
  auto second = acquire_task_session_lock(f.config_path, f.config, 5, f.quick);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Dropping the held lock is what deletes the file; there is no separate release call.
  got->reset();
  EXPECT_FALSE(std::filesystem::exists(f.lock));
}

TEST(TaskSessionLock, StaleLocksAreTakenOverAndTraced) {
  struct Case {
    std::string content;
    std::chrono::seconds age;
    bool future;
    const char* reason;  // nullptr: held (busy)
  };
  const std::string me = std::to_string(platform::current_process_id());
  const std::string dead = std::to_string(dead_pid());
  // A running process of someone else (a child here, but not this process).
  test::TempDir dir;
  platform::SpawnOptions hold;
  // The child hangs, so its pid stays that of a running process while the cases are tried.
  hold.argv = {test::write_runtime(dir / "hold", test::RuntimeScript().hang()).string()};
  auto other = platform::spawn_process(hold);
  ASSERT_TRUE(other) << other.error().full();
  // Age is judged before the owner: at 21601s, one second over six hours, the lock is stale
  // although this process is alive. 21590s stays under the limit with room for the rounding in
  // set_age and for a slow test. Below the limit the owner decides: running means held, gone or
  // unreadable means stale.
  Case cases[] = {
      {"t pid=" + me, 21601s, false, "lock_age_stale"},
      {"t pid=" + me, 21590s, false, nullptr},
      {"t pid=" + me, 3600s, true, nullptr},  // written in the future: goes to the owner test
      {"t pid=" + dead, 10s, false, "lock_owner_pid_not_running"},
      {"t no pid here", 10s, false, "lock_owner_pid_missing"},
      {"t pid=\xff\xfe", 10s, false, "lock_owner_pid_missing"},
      {"t pid=" + std::to_string(other->pid()), 10s, false, nullptr},
  };
  for (const auto& c : cases) {
    LockFixture f;
    test::write_file(f.lock, c.content);
    // Must follow the write, which would set the time to now.
    set_age(f.lock, c.age, c.future);
    test::StderrCapture err;
    auto got = acquire_task_session_lock(f.config_path, f.config, 5, f.quick);
    ASSERT_TRUE(got) << c.content;
    if (c.reason) {
      EXPECT_TRUE(*got) << c.content;
      auto lines = err.lines();
      // One recovery gives one trace line. A lock that is respected leaves stderr empty, as the
      // other branch checks.
      ASSERT_EQ(lines.size(), 1u) << c.content;
      EXPECT_TRUE(lines[0].ends_with(" command_id=- phase=task_session_lock_recovered task_id=5 reason=" +
                                     std::string(c.reason) + " path=" + f.lock.string()))
          << lines[0];
    } else {
      EXPECT_FALSE(*got) << c.content;
      EXPECT_EQ(err.text(), "") << c.content;
    }
  }
  // The child would hang on, so it is killed and then reaped.
  other->kill_group();
  (void)other->wait();
}

TEST(TaskSessionLock, StaleLockThatStaysIsTracedTwiceThenCountsAsHeld) {
  LockFixture f;
  // Unreadable as a lock and impossible to remove: stale on every look.
  std::filesystem::create_directories(f.lock / "inner");
  test::StderrCapture err;
  auto got = acquire_task_session_lock(f.config_path, f.config, 5, LockWait{0ms, 1ms});
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  auto lines = err.lines();
  // Even with a first wait of zero the lock is tried twice, and each look traces the recovery it
  // attempts. After that the answer is busy and not an error.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_NE(l.find("phase=task_session_lock_recovered task_id=5 reason=lock_owner_pid_missing"), std::string::npos);
}

TEST(TaskSessionLock, FolderThatCannotBeMade) {
  LockFixture f;
  // A plain file where the "reliability" folder belongs makes creating the folders below it fail.
  // This is reported as an error, since waiting could not help.
  test::write_file(f.dir / "reliability", "a file");
  auto got = acquire_task_session_lock(f.config_path, f.config, 5, f.quick);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().plain(), "failed to create task session dir " + f.lock.parent_path().string());
}

TEST(TaskSessionLock, RemovedOnRequestWhoeverHoldsIt) {
  LockFixture f;
  test::StderrCapture err;
  // A lock that is not there is no error: the answer is false and nothing is traced.
  auto none = remove_task_session_lock(f.config_path, f.config, 5, "task_gc");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(err.text(), "");
  auto held = acquire_task_session_lock(f.config_path, f.config, 5, f.quick);
  ASSERT_TRUE(held && *held);
  // Removal does not ask who holds the lock. It takes the file away even while a live holder in
  // this process still has it.
  auto removed = remove_task_session_lock(f.config_path, f.config, 5, "task_gc");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(err.text().ends_with("phase=task_session_lock_removed task_id=5 reason=task_gc path=" + f.lock.string() + "\n"));
  held->reset();  // its own release finds nothing and says nothing

  std::filesystem::create_directories(f.lock / "inner");  // a non-empty folder cannot be unlinked
  auto broken = remove_task_session_lock(f.config_path, f.config, 5, "task_gc");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().plain(), "failed to remove task session lock " + f.lock.string());
}

adapters::RuntimeProvider kind(const char* provider) { return adapters::parse_runtime_provider(provider); }

TEST(RuntimeSessions, BoundSessionOfTheProviderInForce) {
  LockFixture f;
  // Appends one record to the file of task 5. The assertion returns from this lambda alone, so a
  // failed append is reported but the test goes on.
  auto rec = [&](const char* text) { ASSERT_TRUE(append_task_session_record(f.config_path, f.config, 5, Json::parse(text))); };
  // No session file exists yet, which reads as a success without a session.
  auto none = find_bound_runtime_session(f.config_path, f.config, 5, kind("deepseek-tui"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  rec(R"({"type":"runtime_session_bound","runtime_provider":"deepseek-tui","runtime_session_id":"s1","at":"t"})");
  rec(R"({"type":"runtime_session_bound","runtime_provider":"deepseek-tui","runtime_session_id":" s2 ","at":"t"})");
  rec(R"({"type":"runtime_session_bound","runtime_provider":"codex-cli","runtime_session_id":"c1","at":"t"})");
  rec(R"({"type":"runtime_session_bound","runtime_provider":"deepseek-tui","runtime_session_id":"  ","at":"t"})");
  rec(R"({"type":"runtime_changed","runtime_provider":"deepseek-tui","runtime_session_id":"x","at":"t"})");
  // The last usable binding of the provider wins, so " s2 " replaces s1 and keeps its spaces. The
  // later blank id is passed over, the codex-cli record belongs to another runtime, and
  // "runtime_changed" is not a binding.
  auto found = find_bound_runtime_session(f.config_path, f.config, 5, kind("deepseek-tui"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (adapters::RuntimeSession{"deepseek-tui", " s2 "}));
  auto codex = find_bound_runtime_session(f.config_path, f.config, 5, kind("codex-cli"));
  EXPECT_EQ(**codex, (adapters::RuntimeSession{"codex-cli", "c1"}));
  // Under the alias the same runtime's sessions are found, with the text they were bound under.
  auto alias = find_bound_runtime_session(f.config_path, f.config, 5, kind("deepseek"));
  EXPECT_EQ(**alias, (adapters::RuntimeSession{"deepseek-tui", " s2 "}));
  rec(R"({"type":"runtime_session_bound","runtime_provider":"claude","runtime_session_id":"k1","at":"t"})");
  // It works from the other side too: bound under the alias "claude", found under "claude-code",
  // and returned with the text that was stored.
  auto claude = find_bound_runtime_session(f.config_path, f.config, 5, kind("claude-code"));
  EXPECT_EQ(**claude, (adapters::RuntimeSession{"claude", "k1"}));
  // The members are stored in the order they were given, which a comparison of parsed objects
  // would not show.
  auto line = test::read_file(task_session_path(f.config_path, f.config, 5));
  EXPECT_TRUE(line.starts_with(R"({"type":"runtime_session_bound","runtime_provider":"deepseek-tui",)"));
}

TEST(RuntimeSessions, ResumeSelectionTable) {
  // The provider is trimmed and lowercased before it is compared, while the session id is kept as
  // sent. In the second row the null runtime_provider hides "provider", so no runtime is named and
  // the one in force is taken; an empty text does the same. A blank id, an id that is not text, or
  // a runtime_session that is no object gives nothing.
  struct Case {
    const char* message;
    std::optional<adapters::RuntimeSession> want;
  } cases[] = {
      {R"({"runtime_session":{"provider":" DeepSeek-TUI ","runtime_session_id":" abc "}})", adapters::RuntimeSession{"deepseek-tui", " abc "}},
      {R"({"runtime_session":{"runtime_provider":null,"provider":"codex-cli","runtime_session_id":"abc"}})", adapters::RuntimeSession{"deepseek-tui", "abc"}},
      {R"({"runtime_session":{"runtime_provider":"codex-cli","runtime_session_id":"abc"}})", std::nullopt},
      {R"({"runtime_session":{"runtime_provider":"","runtime_session_id":"abc"}})", adapters::RuntimeSession{"deepseek-tui", "abc"}},
      {R"({"runtime_session":{"runtime_session_id":"  "}})", std::nullopt},
      {R"({"runtime_session":{"runtime_session_id":5}})", std::nullopt},
      {R"({"runtime_session":"abc"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(select_resume_session(std::nullopt, Json::parse(c.message), kind("deepseek-tui")), c.want) << c.message;
  // A session bound on this machine goes before the one in the message, although that one would be
  // accepted alone.
  adapters::RuntimeSession bound{"deepseek-tui", "b"};
  EXPECT_EQ(select_resume_session(bound, Json::parse(cases[0].message), kind("deepseek-tui")), bound);

  // A runtime is named by its canonical id or its alias alike; the session
  // carries the text in force. Unsupported texts match only themselves.
  struct Spelling {
    const char* in_force;
    const char* named;
    bool resumed;
  } spellings[] = {
      {"deepseek", "deepseek-tui", true}, {"deepseek-tui", "deepseek", true}, {"claude", "claude-code", true},
      {"claude-code", " Claude ", true},  {"claude", "deepseek-tui", false},  {"deepseek", "codex-cli", false},
      {"foo", "foo", true},               {"foo", "bar", false},             {"foo", "deepseek-tui", false},
  };
  for (const auto& c : spellings) {
    Json message = {{"runtime_session", {{"runtime_provider", c.named}, {"runtime_session_id", "s"}}}};
    // The expected session has the text in force and not the one in the message: "claude" in force
    // and "claude-code" named gives "claude".
    auto want = c.resumed ? std::optional(adapters::RuntimeSession{c.in_force, "s"}) : std::nullopt;
    EXPECT_EQ(select_resume_session(std::nullopt, message, kind(c.in_force)), want) << c.in_force << " " << c.named;
  }

  // The mode must match exactly, letter case included, and must stand inside runtime_session.
  EXPECT_TRUE(is_fresh_recovery(Json::parse(R"({"runtime_session":{"mode":"fresh_recovery"}})")));
  EXPECT_FALSE(is_fresh_recovery(Json::parse(R"({"runtime_session":{"mode":"Fresh_Recovery"}})")));
  EXPECT_FALSE(is_fresh_recovery(Json::parse(R"({"mode":"fresh_recovery"})")));
}

}  // namespace
}  // namespace tc
