// The launch strategies on Windows itself: a batch shim is read for what it
// starts, and the plan is started through the platform's spawn. The test
// program tests/support/programs/child.cpp stands in for node.exe and for a
// runtime's own program.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/wide_win32.h"
#include "platform/process.h"
#include "runtime/adapters/cmd_batch_args.h"
#include "runtime/discovery/launch_plan.h"

namespace tc {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string utf8_path(const fs::path& p) { return from_wide_lossy(p.native()); }

fs::path child_program() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path().parent_path() / L"test-programs" / L"child.exe";
}

struct Folder {
  // A space in the folder, as in many a user's profile, and letters that are
  // not ASCII (accented, Chinese, beyond the BMP), as in many a user's name.
  fs::path path = fs::temp_directory_path() /
                  (L"tc launch J\u00fcrgen \u9879\u76ee \U0001D11E " + std::to_wstring(::GetCurrentProcessId()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const fs::path& name, const std::string& text) const {
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

Lines run_plan(const discovery::LaunchPlan& plan, const Lines& args) {
  platform::SpawnOptions o;
  auto argv = adapters::launch_argv(plan, args);
  EXPECT_TRUE(argv) << (argv ? "" : argv.error().full());
  if (!argv) return {};
  o.argv = *argv;
  auto run = platform::run_captured(o);
  EXPECT_TRUE(run) << (run ? "" : run.error().full());
  if (!run) return {};
  EXPECT_TRUE(run->status.success()) << run->status.text() << run->stderr_text;
  Lines out;
  std::istringstream in(run->stdout_text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Wine's cmd drops "%" from %*, so none of these holds one.
const Lines kHardArgs = {"plain", "arg one", "say \"hi\"", "x&y", "^caret", "(paren)", "dir\\",
                         "\xe4\xb8\xad\xe6\x96\x87"};

TEST(LaunchWin32, AnNpmShimStartsNodeWithItsScript) {
  Folder f;
  f.write(L"node_modules\\pkg\\cli.js", "// the runtime\n");
  f.write(L"codex.cmd", "@ECHO off\r\nSETLOCAL\r\nSET \"_prog=%dp0%\\node.exe\"\r\n"
                        "\"%_prog%\"  \"%dp0%\\node_modules\\pkg\\cli.js\" %*\r\n");
  fs::copy_file(child_program(), f.path / L"node.exe");
  auto plan = discovery::resolve_command_launch(utf8_path(f.path / L"codex.cmd"));
  ASSERT_EQ(plan.strategy, "node-script") << plan.shim_parse;
  EXPECT_EQ(plan.executable, f.path / L"node.exe");
  Lines expected{"script=" + utf8_path(f.path / L"node_modules\\pkg\\cli.js")};
  expected.insert(expected.end(), kHardArgs.begin(), kHardArgs.end());
  EXPECT_EQ(run_plan(plan, kHardArgs), expected);
}

TEST(LaunchWin32, AShimNamingAProgramStartsItDirectly) {
  Folder f;
  f.write(L"codex.cmd", "@ECHO off\r\n\"%~dp0\\codex.exe\" %*\r\n");
  fs::copy_file(child_program(), f.path / L"codex.exe");
  auto plan = discovery::resolve_command_launch(utf8_path(f.path / L"codex.cmd"));
  ASSERT_EQ(plan.strategy, "cmd-direct-exe") << plan.shim_parse;
  Lines args{"args"};
  args.insert(args.end(), kHardArgs.begin(), kHardArgs.end());
  EXPECT_EQ(run_plan(plan, args), kHardArgs);
}

TEST(LaunchWin32, APlainBatchFileRunsThroughCmdWithEveryArgumentLiterally) {
  Folder f;
  // The program is named without its extension, so the file reads as no
  // script and no program: the plan is cmd.exe with the batch file.
  fs::path program = child_program();
  program.replace_extension();
  f.write(L"run me.bat", "@\"" + utf8_path(program) + "\" args %*\r\n");
  auto plan = discovery::resolve_command_launch(utf8_path(f.path / L"run me.bat"));
  ASSERT_EQ(plan.strategy, "cmd-batch") << plan.shim_parse;
  EXPECT_EQ(run_plan(plan, kHardArgs), kHardArgs);
}

}  // namespace
}  // namespace tc
