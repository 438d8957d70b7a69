// The run contract with real children on Windows: the test program
// tests/support/programs/child.cpp in place of the Linux tests' shell scripts
// (adapters_contract_posix_test.cpp).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/wide_win32.h"
#include "platform/process.h"
#include "recording_sink.h"
#include "runtime/adapters/line_reader.h"
#include "runtime/adapters/runtime_child.h"
#include "stderr_after_exit.h"
#include "support/harness.h"

namespace tc {
using namespace tc::adapters;
namespace {

namespace fs = std::filesystem;

std::string child_program() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return from_wide_lossy(
      (fs::path(std::wstring(buf, n)).parent_path().parent_path() / L"test-programs" / L"child.exe").native());
}

platform::ChildProcess start(std::vector<std::string> args, platform::StdioMode stdin_mode = platform::StdioMode::Null) {
  platform::SpawnOptions o;
  o.argv = {child_program()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_mode = stdin_mode;
  auto child = platform::spawn_process(o);
  EXPECT_TRUE(child) << child.error().full();
  return std::move(*child);
}

TEST(RunContract, StandardErrorTextIsEmptyWhenAnyByteIsNotUtf8) {
  auto ok = start({"stderr-hex", "7761726e3a20c3a90a"});  // "warn: é\n"
  auto reader = OutputReader::start(ok.take_stderr());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(ok.wait());
  EXPECT_EQ(join_output_reader(*reader), "warn: \xc3\xa9\n");

  auto bad = start({"stderr-hex", "66696e650aff20616e64206d6f72650a"});  // "fine\n\xff and more\n"
  auto bad_reader = OutputReader::start(bad.take_stderr());
  ASSERT_TRUE(bad_reader);
  ASSERT_TRUE(bad.wait());
  EXPECT_EQ(join_output_reader(*bad_reader), "");
}

TEST(RunContract, StandardErrorWaitIsBoundedWhenAGrandchildKeepsThePipe) {
  // The grandchild holds standard error open after its parent exited; the
  // text written so far comes back without its cut last character, even when
  // the reader starts only once the grace is over.
  auto child = start({"hold-stderr", "6265666f726520c3"});  // "before \xc3"
  ASSERT_TRUE(child.wait());
  EXPECT_EQ(test::stderr_after_exit(child, std::chrono::milliseconds(0)), "before ");
}

TEST(RunContract, StandardErrorOfAGrandchildThatKeepsWritingIsReadUpToTheLimit) {
  auto child = start({"chatter-stderr", "666972737420"});  // "first "
  ASSERT_TRUE(child.wait());
  auto text = test::stderr_after_exit(child, std::chrono::milliseconds(0), std::chrono::milliseconds(300));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 6), "first ");
}

TEST(RunContract, ChildIsKilledAndReapedOnEveryWayOut) {
  test::TempDir dir;
  const fs::path pids = dir / "pids";
  auto sink = test::make_recording_sink(1, "cmd-1");
  std::uint32_t own = 0, grandchild = 0;
  {
    RuntimeChild child(start({"tree", from_wide_lossy(pids.native())}));
    child.track(*sink);
    EXPECT_EQ(sink->tracked(), child.pid());
    test::eventually([&] { return static_cast<bool>(std::ifstream(pids) >> own >> grandchild); });
    ASSERT_NE(grandchild, 0u);
  }
  EXPECT_EQ(sink->tracked(), std::nullopt);
  for (std::uint32_t pid : {own, grandchild}) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) continue;
    EXPECT_EQ(::WaitForSingleObject(h, 5000), WAIT_OBJECT_0) << pid;
    ::CloseHandle(h);
  }
}

TEST(RunContract, StdinWriterDoesNotBlockTheCaller) {
  // The child writes before it reads; a prompt larger than the pipe would
  // deadlock a writer on the calling thread.
  auto child = start({"flood", "200000"}, platform::StdioMode::Pipe);
  ASSERT_TRUE(write_stdin_async(child.take_stdin(), std::string(300000, 'p')));
  LineReader out(child.take_stdout());
  std::string last;
  for (auto line = out.next_line(); line && *line; line = out.next_line()) last = **line;
  ASSERT_TRUE(child.wait());
  EXPECT_EQ(last, "300000");
}

}  // namespace
}  // namespace tc
