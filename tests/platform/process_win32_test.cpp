// Children on Windows, through Win32 itself under Wine: the test program
// tests/support/programs/child.cpp stands in for runtimes, and the prefix's
// taskkill and tasklist are the stand-ins of tests/support/standins.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/wide_win32.h"
#include "platform/process.h"
#include "platform/process_text.h"
#include "platform/process_tree.h"

namespace tc::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A path is wide text on Windows, while the process functions take UTF-8.
std::string utf8_path(const fs::path& p) { return from_wide_lossy(p.native()); }

fs::path own_exe() {
  wchar_t buf[MAX_PATH];
  // The returned count sets the length of the string; a failed call gives 0 and so an empty path.
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

// build/<preset>/test-programs/NAME.exe, beside the folder of the test programs.
std::string program(const std::string& name) {
  return utf8_path(own_exe().parent_path().parent_path() / "test-programs" / (to_wide(name) + L".exe"));
}

// A folder removed with its contents at the end of the test. The process id in its name keeps
// apart test programs that run at the same time.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / (L"tc-process-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                        std::to_wstring(::GetTickCount64()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // With an error code, a removal that fails, for example on a file a child still holds open,
    // does not throw out of the destructor.
    fs::remove_all(path, ec);
  }
};

// Empty lines in the middle are kept, which the "" argument in the tests relies on, and a final
// line break adds no extra entry. Empty text gives an empty vector, so back() needs some output.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A failed start is recorded and an empty CapturedRun returned, so callers can read the fields
// without a check of their own. Any argv already in the options is replaced.
CapturedRun run(std::vector<std::string> argv, SpawnOptions o = {}) {
  o.argv = std::move(argv);
  auto r = run_captured(std::move(o));
  EXPECT_TRUE(r) << (r ? "" : r.error().full());
  return r ? *r : CapturedRun{};
}

// A process that cannot be opened counts as ended. Otherwise the wait lasts up to 5 seconds, and
// the open handle keeps Windows from giving the pid to another process meanwhile.
bool ends_soon(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool ended = ::WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

// "own grandchild" from the tree program's pid file.
std::pair<std::uint32_t, std::uint32_t> tree_pids(const fs::path& file) {
  // The file may not exist yet or hold only one number, so it is opened afresh on each of 500
  // rounds, about 5 seconds in all, until both pids can be read.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::uint32_t own = 0, grandchild = 0;
    if (in >> own >> grandchild) return {own, grandchild};
    std::this_thread::sleep_for(10ms);
  }
  // ASSERT macros return nothing and cannot be used in a function with a result, so the failure is
  // recorded and zeros are handed back.
  ADD_FAILURE() << "the tree never wrote its pids";
  return {0, 0};
}

TEST(ProcessWin32, ArgumentsFolderEnvironmentAndExitCodeReachTheChild) {
  // The empty string must arrive as an argument of its own, and "dir with space\" needs its last
  // backslash doubled before the closing quote. No cmd.exe reads this line, so %PATH% stays as
  // written.
  const std::vector<std::string> args = {"plain", "a b", "", "say \"hi\"", "dir\\", "dir with space\\",
                                         "x&y|z^", "100%PATH%", "\xe4\xb8\xad\xe6\x96\x87"};
  std::vector<std::string> argv{program("child"), "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(lines(run(argv).stdout_text), args);

  TempDir dir;
  const fs::path folder = dir.path / L"\u5de5\u4f5c dir";
  fs::create_directories(folder);
  SpawnOptions in_folder;
  in_folder.cwd = utf8_path(folder);
  EXPECT_EQ(lines(run({program("child"), "cwd"}, in_folder).stdout_text), std::vector<std::string>{utf8_path(folder)});

  // A variable set for the child replaces the inherited one whatever its case.
  ::SetEnvironmentVariableW(L"TC_PROBE_CASE", L"inherited");
  SpawnOptions env;
  env.env_set = {{"tc_probe_case", "\xe5\x80\xbc value"}};
  // The lower-case name in the answer shows that the caller's spelling is the one that reached the
  // child.
  EXPECT_EQ(lines(run({program("child"), "env", "TC_PROBE_CASE"}, env).stdout_text),
            std::vector<std::string>{"tc_probe_case=\xe5\x80\xbc value"});
  SpawnOptions removed;
  // This process still has the variable set to "inherited", so empty output means that the
  // lower-case name removed the upper-case one.
  removed.env_remove = {"tc_probe_case"};
  EXPECT_EQ(run({program("child"), "env", "TC_PROBE_CASE"}, removed).stdout_text, "");
  ::SetEnvironmentVariableW(L"TC_PROBE_CASE", nullptr);

  auto crashed = run({program("child"), "exit", "0xC0000005"});
  EXPECT_EQ(crashed.status.text(), "exit code: 0xc0000005");
  EXPECT_FALSE(crashed.status.success());
  auto err = run({program("child"), "stderr", "only here"});
  EXPECT_EQ(err.stderr_text, "only here");
  EXPECT_EQ(err.stdout_text, "");
}

TEST(ProcessWin32, StartFailuresAndNames) {
  auto missing = spawn_process(SpawnOptions{.argv = {"tc-no-such-program-anywhere"}});
  ASSERT_FALSE(missing);
  // The system's text ("The system cannot find the file specified." on Windows, another under Wine).
  EXPECT_TRUE(missing.error().full().ends_with(" (os error 2)")) << missing.error().full();
  // A name is looked up on PATH, never in the current folder.
  TempDir dir;
  fs::copy_file(fs::path(to_wide(program("child"))), dir.path / L"tc-planted.exe");
  SpawnOptions planted{.argv = {"tc-planted", "args", "ran"}};
  // The copy lies in the folder the child would start in, and PATH does not name that folder yet,
  // so the start has to fail.
  planted.cwd = utf8_path(dir.path);
  EXPECT_FALSE(spawn_process(planted));
  // Copied before PATH is changed: the later values are built on it, and it is what gets restored
  // at the end.
  const std::wstring path = _wgetenv(L"PATH");
  ::SetEnvironmentVariableW(L"PATH", (L";\"" + dir.path.native() + L"\";" + path).c_str());
  // To find the copy, the search must get past the empty first entry, take the quotes off the
  // folder and add .exe to the bare name.
  EXPECT_EQ(run({"tc-planted", "args", "ran"}).stdout_text, "ran\n");
  // Nor through a PATH entry that names the connector's own current folder.
  fs::create_directories(dir.path / L"sub");
  fs::copy_file(dir.path / L"tc-planted.exe", dir.path / L"sub" / L"tc-planted.exe");
  const fs::path old_cwd = fs::current_path();
  // From here every planted entry would reach a copy if it were followed: the empty ones and "."
  // mean this folder, while "sub" and the drive-relative form, such as "C:sub", mean the one below
  // it.
  fs::current_path(dir.path);
  ::SetEnvironmentVariableW(L"PATH", (L";.;sub;" + dir.path.root_name().native() + L"sub;" + path + L";").c_str());
  auto relative = spawn_process(SpawnOptions{.argv = {"tc-planted", "args", "ran"}});
  // Windows does not remove a folder that is a process's current one, so the cleanup by TempDir
  // depends on leaving it.
  fs::current_path(old_cwd);
  ::SetEnvironmentVariableW(L"PATH", path.c_str());
  EXPECT_FALSE(relative);
  // The child is told to look up nothing in its current folder either.
  EXPECT_EQ(lines(run({program("child"), "env", "NoDefaultCurrentDirectoryInExePath"}).stdout_text),
            std::vector<std::string>{"NoDefaultCurrentDirectoryInExePath=1"});
}

// A NUL would cut the command line short and split the environment block,
// adding variables the caller never set.
TEST(ProcessWin32, ANulInAnArgumentOrValueIsRefused) {
  // 17 counts x, the NUL, the five characters of "PATH=" and the ten of the path. Without the
  // length the string would be just "x", and nothing would be refused.
  const std::string nul("x\0PATH=C:\\planted", 17);
  auto arg = spawn_process(SpawnOptions{.argv = {program("child"), "args", nul}});
  ASSERT_FALSE(arg);
  EXPECT_EQ(arg.error().full(), "argument 2 of the program to start holds a NUL character");
  SpawnOptions value{.argv = {program("child"), "env", "PATH"}};
  value.env_set = {{"TC_MODEL", nul}};
  auto env = spawn_process(value);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().full(), "environment variable TC_MODEL holds a NUL character");
  SpawnOptions name{.argv = {program("child"), "env", "PATH"}};
  // Joined with its value this would read TC_X=PATH=C:\planted, which is a variable TC_X with
  // another value than the caller named.
  name.env_set = {{"TC_X=PATH", "C:\\planted"}};
  EXPECT_FALSE(spawn_process(name));
}

TEST(ProcessWin32, StdinIsNulOrAPipeAndAFloodingChildNeverStalls) {
  // With no stdin text the child meets the end of its input at once, and the count on its last
  // line is 0.
  EXPECT_EQ(lines(run({program("child"), "flood", "0"}).stdout_text).back(), "0");
  CaptureOptions capture;
  // Both directions carry more than a pipe usually holds. A parent that wrote all its input before
  // reading would wait for a child that is itself waiting to write.
  capture.stdin_text = std::string(300000, 'p');
  SpawnOptions o{.argv = {program("child"), "flood", "200000"}};
  auto r = run_captured(o, capture);
  ASSERT_TRUE(r);
  // The 8 characters beyond the flood fit the six digits of 300000 with a line break on either
  // side.
  EXPECT_EQ(r->stdout_text.size(), 200000u + 8u);
  EXPECT_EQ(lines(r->stdout_text).back(), "300000");
}

TEST(ProcessWin32, EachStreamIsKeptUpToItsLimitAndTheRestDrained) {
  CaptureOptions capture;
  capture.max_output_bytes = 1000;
  // 1000 is exactly the limit: that output is kept whole and not marked as cut, while 3000000 is.
  for (const char* n : {"3000000", "1000"}) {
    auto r = run_captured(SpawnOptions{.argv = {program("child"), "spew", n, "5"}}, capture);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, std::string(1000, 'o')) << n;
    EXPECT_EQ(r->stdout_cut, std::string(n) != "1000") << n;
    EXPECT_EQ(r->stderr_text, std::string(1000, 'e')) << n;
    EXPECT_TRUE(r->stderr_cut) << n;  // "done" comes after the 'e's
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.text(), "exit code: 5");
  }
}

TEST(ProcessWin32, AReadWaitsWithItsLimitAndKeepsWhatArrivesLater) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  char buf[16];
  auto nothing = pipe->read.read_for(buf, sizeof buf, 50ms);
  ASSERT_TRUE(nothing);
  // Running out of time is no error: the outer result holds a value, and the optional inside it is
  // empty.
  EXPECT_FALSE(*nothing);
  ASSERT_TRUE(pipe->write.write_all("hello", 5));
  // There is room for 3 of the 5 bytes, so "hel" comes now and "lo" must stay in the pipe for the
  // next read.
  auto got = pipe->read.read_for(buf, 3, 1000ms);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(buf, **got), "hel");
  auto rest = pipe->read.read(buf, sizeof buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(buf, *rest), "lo");
  // Closing the write end is what lets the next read return 0 bytes as the end; with it open, that
  // read would wait for more.
  pipe->write.close();
  auto end = pipe->read.read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(ProcessWin32, ATimedOutRunIsEndedWithItsTree) {
  TempDir dir;
  CaptureOptions capture;
  // The limit also has to leave the tree time to start and write its pids, for the file is read
  // only after the run has been ended.
  capture.timeout = 1500ms;
  auto r = run_captured(SpawnOptions{.argv = {program("child"), "tree", utf8_path(dir.path / L"pids")}}, capture);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  auto [own, grandchild] = tree_pids(dir.path / L"pids");
  EXPECT_TRUE(ends_soon(own));
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(ProcessWin32, CancelEndsChildAndGrandchildThroughTaskkill) {
  TempDir dir;
  // Nothing here reads the outputs, so they go to Null, where a full pipe cannot hold up the tree.
  auto child = spawn_process(SpawnOptions{.argv = {program("child"), "tree", utf8_path(dir.path / L"pids")},
                                          .stdout_mode = StdioMode::Null,
                                          .stderr_mode = StdioMode::Null,
                                          .die_with_parent = true});
  ASSERT_TRUE(child);
  auto [own, grandchild] = tree_pids(dir.path / L"pids");
  EXPECT_EQ(own, static_cast<std::uint32_t>(child->pid()));
  EXPECT_TRUE(is_process_running(own));
  EXPECT_TRUE(is_process_running(grandchild));
  auto members = process_tree_members(own);
  EXPECT_NE(std::find(members.begin(), members.end(), grandchild), members.end());
  ASSERT_TRUE(kill_process_tree(own));
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(ends_soon(grandchild));
  EXPECT_FALSE(is_process_running(grandchild));

  // Gone now: taskkill finds nothing, and says so in its exit code.
  auto again = kill_process_tree(own);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "taskkill exited with exit code: 128");
  // The test program's own pid must be refused, or the call would end the test itself.
  EXPECT_FALSE(kill_process_tree(static_cast<std::uint32_t>(::GetCurrentProcessId())));
  EXPECT_TRUE(is_process_running(::GetCurrentProcessId()));
}

// Run alone by the next test, in a process of its own: holds a runtime tree
// until it is killed.
TEST(ProcessWin32, DISABLED_HoldsATree) {
  // The test below hands over the path of the pid file in this variable, which it sets through
  // env_set.
  const wchar_t* file = _wgetenv(L"TC_TREE_PIDS");
  ASSERT_NE(file, nullptr);
  auto child = spawn_process(
      SpawnOptions{.argv = {program("child"), "tree", from_wide_lossy(file)}, .die_with_parent = true});
  ASSERT_TRUE(child);
  ::Sleep(300000);
}

TEST(ProcessWin32, ATreeEndsWithTheConnectorThatStartedIt) {
  TempDir dir;
  // The test program starts itself with only that one test selected. Without the second flag gtest
  // would skip it as disabled, and no pid file would appear.
  SpawnOptions holder{.argv = {utf8_path(own_exe()), "--gtest_filter=ProcessWin32.DISABLED_HoldsATree",
                               "--gtest_also_run_disabled_tests"}};
  holder.env_set = {{"TC_TREE_PIDS", utf8_path(dir.path / L"pids")}};
  holder.stdout_mode = holder.stderr_mode = StdioMode::Null;
  auto connector = spawn_process(holder);
  ASSERT_TRUE(connector);
  auto [own, grandchild] = tree_pids(dir.path / L"pids");
  // Not through its job: the holder alone is ended, as a crash would end it.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(connector->pid()));
  ASSERT_NE(h, nullptr);
  ::TerminateProcess(h, 9);
  ::CloseHandle(h);
  // The holder's end is awaited first, so that the time limits in ends_soon cover only the tree.
  ASSERT_TRUE(connector->wait());
  EXPECT_TRUE(ends_soon(own));
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(ProcessWin32, ABatchFileGetsEveryArgumentLiterally) {
  TempDir dir;
  const fs::path batch = dir.path / L"run me.cmd";
  {
    // Binary mode keeps "\r\n" from becoming "\r\r\n", and the inner scope closes the file before
    // cmd.exe opens it.
    std::ofstream out(batch, std::ios::binary);
    out << "@\"" << program("child") << "\" args %*\r\n";
  }
  // Wine's cmd drops "%" from %*, so no argument here holds one.
  const std::vector<std::string> args = {"plain", "arg one", "a\"b", "x&y", "^caret", "(paren)", "dir\\",
                                         "\xe4\xb8\xad\xe6\x96\x87"};
  std::vector<std::string> argv{"cmd.exe", "/d", "/s", "/c", utf8_path(batch)};
  // Words for an explicit cmd.exe /s /c line are escaped here by the caller; value() throws if one
  // is refused.
  for (const auto& a : args) argv.push_back(cmd_batch_argument(a).value());
  EXPECT_EQ(lines(run(argv).stdout_text), args);
  // Started as a program itself, it runs through cmd.exe the same way.
  std::vector<std::string> direct{utf8_path(batch)};
  direct.insert(direct.end(), args.begin(), args.end());
  // These arguments are passed unescaped, so the escaping must happen on the way to cmd.exe and
  // give the same lines.
  EXPECT_EQ(lines(run(direct).stdout_text), args);
}

// A "%" in the batch file's own folder reaches cmd.exe escaped: the file
// is found, with no variable expanded into its path.
TEST(ProcessWin32, ABatchFileInAFolderWithPercentSignsRuns) {
  TempDir dir;
  // Windows sets OS to Windows_NT, so an expanded name would be "aWindows_NTb", a folder that does
  // not exist.
  const fs::path folder = dir.path / L"a%OS%b";
  fs::create_directories(folder);
  const fs::path batch = folder / L"run.cmd";
  {
    std::ofstream out(batch, std::ios::binary);
    out << "@\"" << program("child") << "\" args %*\r\n";
  }
  EXPECT_EQ(lines(run({"cmd.exe", "/s", "/c", utf8_path(batch), "plan"}).stdout_text),
            std::vector<std::string>{"plan"});
  EXPECT_EQ(lines(run({utf8_path(batch), "direct"}).stdout_text), std::vector<std::string>{"direct"});
}

TEST(ProcessWin32, AScriptStartsThroughNodeWithItsArguments) {
  TempDir dir;
  fs::create_directories(dir.path / L"node_modules" / L"pkg" / L"bin");
  const fs::path script = dir.path / L"node_modules" / L"pkg" / L"bin" / L"x.js";
  std::ofstream(script) << "// script\n";
  // The test child under the name node.exe takes the place of Node. Its first line gives the
  // script it was handed, and the rest are the arguments after it.
  fs::copy_file(fs::path(to_wide(program("child"))), dir.path / L"node.exe");
  auto r = run({utf8_path(dir.path / L"node.exe"), utf8_path(script), "a b", "\xe4\xb8\xad"});
  EXPECT_EQ(lines(r.stdout_text), (std::vector<std::string>{"script=" + utf8_path(script), "a b", "\xe4\xb8\xad"}));
}

}  // namespace
}  // namespace tc::platform
