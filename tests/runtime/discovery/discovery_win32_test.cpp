// Discovery on Windows itself: the PATH rule, the stored Path values read
// through reg.exe, where.exe (a stand-in in the test prefix, as Wine's only
// prints nothing) and the install folders. The text rules behind them are
// tested on both systems in search_path_test.
#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/host.h"
#include "platform/process.h"
#include "runtime/discovery/discovery.h"
#include "runtime/discovery/search_path.h"
#include "support/runtime_sandbox.h"

namespace tc {
using namespace tc::discovery;
namespace {

namespace fs = std::filesystem;
using test::RuntimeSandbox;
using Paths = std::vector<fs::path>;

class WindowsDiscovery : public ::testing::Test {
 protected:
  // A batch file that answers --version as a runtime would.
  fs::path batch(const fs::path& folder, const std::string& name, int exit_code = 0) {
    test::write_file(folder / name, "@echo v 1.0\r\n@exit /b " + std::to_string(exit_code) + "\r\n");
    return folder / name;
  }
  static bool reg(std::vector<std::string> args) {
    platform::SpawnOptions spawn;
    spawn.argv = {"reg.exe"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    auto run = platform::run_captured(std::move(spawn));
    return run && run->status.success();
  }
  RuntimeSandbox box;
};

TEST_F(WindowsDiscovery, PathSplitsAtSemicolonsWithQuotesAndTriesEachVariantPerFolder) {
  fs::path semi = box.dir / "semi;colon", other = box.dir / "other";
  fs::path shim = batch(semi, "codex.cmd");
  batch(other, "codex.bat");
  box.program("codex", test::Answer{1, ""}, other);  // found first, but fails its version run
  box.env.set("PATH", "C:\\nowhere;\"" + semi.string() + "\";" + other.string() + ";" +
                          ascii_upper(other.string()));
  auto dirs = search_path_dirs();
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(Paths(dirs.begin(), dirs.begin() + 3), (Paths{"C:\\nowhere", semi, other}));  // one spelling of `other`
  EXPECT_EQ(find_in_search_path("codex"), shim);
  EXPECT_EQ(find_on_path("codex"), std::nullopt);  // no variants there
  // The batch file answers --version through the command interpreter.
  EXPECT_EQ(discover_codex_cli(std::nullopt).value(), shim);

  fs::remove(shim);
  EXPECT_EQ(find_in_search_path("codex"), other / "codex.exe");  // ".exe" before ".bat"
  EXPECT_EQ(find_in_search_path("CODEX.BAT"), other / "CODEX.BAT");
}

TEST_F(WindowsDiscovery, StoredPathValuesAreReadExpandedAndSearched) {
  fs::path stored = box.dir / "stored";
  fs::path shim = batch(stored, "claude.cmd");
  box.env.set("TC_T_STORED_ROOT", box.dir.path().string());
  // The DeepSeek-TUI installer adds its folder there only.
  fs::path installer = box.dir / "CodeWhale" / "bin";
  fs::path codewhale = box.program("codewhale", {}, installer);
  // The user's value names the variable in another letter case. Only this
  // process has it: to the tests running beside it the folders are relative
  // entries, which no lookup searches.
  ASSERT_TRUE(reg({"add", "HKCU\\Environment", "/v", "Path", "/t", "REG_EXPAND_SZ", "/d",
                   "%tc_t_stored_root%\\stored;C:\\nowhere;%tc_t_stored_root%\\CodeWhale\\bin", "/f"}));
  auto dirs = search_path_dirs();
  EXPECT_EQ(find_in_search_path("claude"), shim);
  auto found = discover_claude_code(std::nullopt);
  auto deepseek = discover_deepseek_tui_with(config::ConnectorConfig{}, box.dir / "tessaryn-connector.exe");
  reg({"delete", "HKCU\\Environment", "/v", "Path", "/f"});
  ASSERT_TRUE(deepseek) << deepseek.error().full();
  EXPECT_EQ(*deepseek, codewhale);

  auto at = std::find(dirs.begin(), dirs.end(), stored);
  ASSERT_NE(at, dirs.end());
  EXPECT_EQ(*(at + 1), "C:\\nowhere");
  // The machine's value (%SystemRoot%\system32 ...) follows the user's.
  auto system32 = std::find_if(at, dirs.end(), [](const fs::path& d) {
    return ascii_lower(path_text(d)).ends_with("\\system32");
  });
  EXPECT_NE(system32, dirs.end());
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(*found, shim);
  // Without the user's value the folder is no longer searched.
  EXPECT_EQ(find_in_search_path("claude"), std::nullopt);
}

TEST_F(WindowsDiscovery, WhereListsEveryMatchAndNothingForNone) {
  fs::path exe = box.program("codex", test::Answer{0, "v 1.0\n"});
  fs::path shim = batch(box.bin, "codex.cmd");
  box.env.set("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  auto found = where_lookup("codex");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(ascii_lower(path_text(found[0])), ascii_lower(path_text(exe)));
  EXPECT_EQ(ascii_lower(path_text(found[1])), ascii_lower(path_text(shim)));
  EXPECT_TRUE(where_lookup("tc-nothing-here").empty());
  // where.exe finds one in the current folder too; discovery never takes it.
  box.program("codex", test::Answer{0, "v 1.0\n"}, box.dir.path());
  fs::path old = fs::current_path();
  fs::current_path(box.dir.path());
  auto here = where_lookup("codex");
  fs::current_path(old);
  EXPECT_EQ(here.size(), 2u);
}

TEST_F(WindowsDiscovery, DeepseekBehindItsShims) {
  config::ConnectorConfig config;
  const fs::path connector = box.dir / "install" / "tessaryn-connector.exe";
  auto find = [&] { return discover_deepseek_tui_with(config, connector); };
  fs::path installer = box.dir / "CodeWhale" / "bin";
  fs::path exe = box.program("codewhale", {}, installer);
  batch(installer, "codewhale.bat");
  // A configured shim or batch file stands for the program behind it.
  fs::path npm = box.dir / "npm";
  fs::path shim = batch(npm, "codewhale.cmd");
  fs::path real = box.program("codewhale", {}, npm / "node_modules" / "codewhale" / "bin" / "downloads");
  config.runtime.command = shim.string();
  EXPECT_EQ(find().value(), real);
  config.runtime.command = (installer / "codewhale.bat").string();
  EXPECT_EQ(find().value(), exe);
  // On PATH, by its bare name.
  box.env.set("PATH", box.bin.string() + ";" + npm.string());
  config.runtime.command = "codewhale";
  EXPECT_EQ(find().value(), real);
}

TEST_F(WindowsDiscovery, InstallFoldersFindCodexAndDeepseekBesideTheConnector) {
  fs::path local = box.dir / "local";
  box.env.set("LOCALAPPDATA", local.string());
  fs::path pnpm = batch(local / "pnpm", "codex.cmd");
  EXPECT_EQ(discover_codex_cli(std::nullopt).value(), pnpm);
  // Claude Code looks in none of the package-manager folders.
  batch(local / "pnpm", "claude.cmd");
  EXPECT_FALSE(discover_claude_code(std::nullopt));

  auto exe = current_executable_path();
  ASSERT_TRUE(exe) << exe.error().full();
  EXPECT_TRUE(ascii_lower(path_text(exe->filename())).ends_with(".exe")) << path_text(*exe);
  EXPECT_TRUE(fs::exists(*exe));
}

}  // namespace
}  // namespace tc
