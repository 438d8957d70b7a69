// The run contract with real children on Linux (shell scripts); the Windows
// counterparts are in adapters_contract_win32_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "platform/process_tree.h"
#include "recording_sink.h"
#include "runtime/adapters/line_reader.h"
#include "runtime/adapters/runtime_child.h"
#include "stderr_after_exit.h"
#include "support/harness.h"

namespace tc {
using namespace tc::adapters;
namespace {

TEST(RunContract, ADeathBySignalIsNamed) {
  EXPECT_EQ((platform::ExitStatus{std::nullopt, 9}.text()), "signal: 9 (SIGKILL)");
}

std::filesystem::path shell(test::TempDir& dir, const std::string& body) {
  auto path = dir / "child.sh";
  test::write_script(path, "#!/bin/sh\n" + body);
  return path;
}

platform::ChildProcess start(const std::filesystem::path& program) {
  platform::SpawnOptions o;
  o.argv = {program.string()};
  auto child = platform::spawn_process(o);
  EXPECT_TRUE(child) << child.error().full();
  return std::move(*child);
}

TEST(RunContract, StandardErrorTextIsEmptyWhenAnyByteIsNotUtf8) {
  test::TempDir dir;
  auto ok = start(shell(dir, "printf 'warn: \\303\\251\\n' >&2\n"));
  auto reader = OutputReader::start(ok.take_stderr());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(ok.wait());
  EXPECT_EQ(join_output_reader(*reader), "warn: é\n");

  auto bad = start(shell(dir, "printf 'fine\\n\\377 and more\\n' >&2\n"));
  auto bad_reader = OutputReader::start(bad.take_stderr());
  ASSERT_TRUE(bad_reader);
  ASSERT_TRUE(bad.wait());
  EXPECT_EQ(join_output_reader(*bad_reader), "");
}

TEST(RunContract, StandardErrorWaitIsBoundedWhenAGrandchildKeepsThePipe) {
  test::TempDir dir;
  // The grandchild holds standard error open long after its parent exited;
  // the text written so far still comes back, without a cut last character,
  // even when the reader starts only once the grace is over.
  auto child = start(shell(dir, "printf 'before \\303' >&2\n(printf '\\251' >&2; exec sleep 30) &\nexit 0\n"));
  ASSERT_TRUE(child.wait());
  auto text = test::stderr_after_exit(child, std::chrono::milliseconds(0));
  ASSERT_TRUE(text);
  EXPECT_TRUE(*text == "before " || *text == "before é") << *text;
  ::kill(-static_cast<pid_t>(child.pid()), SIGKILL);
}

TEST(RunContract, StandardErrorOfAGrandchildThatKeepsWritingIsReadUpToTheLimit) {
  test::TempDir dir;
  auto child = start(shell(dir, "printf 'first ' >&2\n(while printf x >&2; do sleep 0.02; done) &\nexit 0\n"));
  ASSERT_TRUE(child.wait());
  auto text = test::stderr_after_exit(child, std::chrono::milliseconds(0), std::chrono::milliseconds(300));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 6), "first ");
  ::kill(-static_cast<pid_t>(child.pid()), SIGKILL);
}

TEST(RunContract, ChildIsKilledAndReapedOnEveryWayOut) {
  test::TempDir dir;
  auto program = shell(dir, "sleep 30 &\necho $! > " + (dir / "grandchild").string() + "\nexec sleep 30\n");
  // The sink outlives the child: the child's registration is released through it.
  auto sink = test::make_recording_sink(1, "cmd-1");
  pid_t pid = 0;
  {
    RuntimeChild child(start(program));
    pid = child.process().pid();
    child.track(*sink);
    EXPECT_EQ(sink->tracked(), static_cast<std::uint32_t>(pid));
    while (!std::filesystem::exists(dir / "grandchild") || test::read_file(dir / "grandchild").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sink->tracked(), std::nullopt);
  // Reaped: the pid is no longer a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  auto grandchild = static_cast<std::uint32_t>(std::stoul(test::read_file(dir / "grandchild")));
  EXPECT_TRUE(test::eventually([&] { return !platform::is_process_running(grandchild); }));
}

TEST(RunContract, StdinWriterDoesNotBlockTheCaller) {
  test::TempDir dir;
  // The child writes before it reads; a prompt larger than the pipe would
  // deadlock a writer on the calling thread.
  platform::SpawnOptions o;
  o.argv = {shell(dir, "head -c 200000 /dev/zero | tr '\\0' x\nwc -c\n").string()};
  o.stdin_mode = platform::StdioMode::Pipe;
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child);
  ASSERT_TRUE(write_stdin_async(child->take_stdin(), std::string(300000, 'p')));
  LineReader out(child->take_stdout());
  std::string last;
  for (auto line = out.next_line(); line && *line; line = out.next_line()) last = **line;
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(last.substr(last.size() - 6), "300000");
}

}  // namespace
}  // namespace tc
