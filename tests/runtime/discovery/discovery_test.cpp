/*
 * Checks which program file is chosen for Codex, Claude Code and the DeepSeek runtime, and what is
 * said when none is found. A sandbox provides temporary folders and environment variables, tests
 * place scripted programs in them, and the returned path is compared with the file placed. Many
 * tests add a stronger candidate at each step, so the order of their lines matters. The functions
 * that list folders take the system as an argument, which lets the Windows and Linux tables be
 * checked on either one.
 */
#include <gtest/gtest.h>

#include <set>

#include "runtime/discovery/deepseek_discovery.h"
#include "runtime/discovery/discovery.h"
#include "runtime/discovery/install_folders.h"
#include "runtime/discovery/version_run.h"
#include "platform/host.h"
#include "runtime/discovery/search_path.h"
#include "support/runtime_sandbox.h"

namespace tc {
using namespace tc::discovery;
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::RuntimeSandbox;

// The text names no particular program, yet discovery accepts it, so any runtime in these tests
// can share this answer.
const Answer kWorks{0, "v 1.0\n"};
const Answer kFails{1, ""};
const bool kWindows = platform::platform_name() == "windows";

TEST(Discovery, ConfiguredCodexIsTrimmedAndTriedFirst) {
  RuntimeSandbox box;
  box.program("codex", kWorks);
  // This one lies outside the search folders, so only the configured value can lead to it, while
  // the plain codex stays available as the wrong answer.
  fs::path custom = box.program("my-codex", kWorks, box.dir.path());
  EXPECT_EQ(discover_codex_cli("  " + custom.string() + " ").value(), custom);
  // A bare configured name is found in the search folders, as the absolute
  // path the run starts from the workspace.
  fs::path nightly = box.program("codex-nightly", kWorks);
  EXPECT_EQ(discover_codex_cli("codex-nightly").value(), nightly);
  // A relative path is read from the current folder, before any run changes
  // folder (none is there from another drive).
  if (const fs::path relative = fs::relative(custom); !relative.empty()) {
    // The expected value is built from the relative path because fs::absolute may keep its ".."
    // parts and so spell the file differently from custom.
    EXPECT_EQ(discover_codex_cli(relative.string()).value(), fs::absolute(relative));
  }
}

TEST(Discovery, CodexErrors) {
  RuntimeSandbox box;
  // A blank setting counts as no setting, so the message does not speak of a configured command.
  EXPECT_EQ(discover_codex_cli("   ").error().full(), "CodeX CLI is not installed or not on PATH");
  EXPECT_EQ(discover_codex_cli(std::nullopt).error().full(), "CodeX CLI is not installed or not on PATH");
  // With a real setting the message names it and adds that the automatic search failed too, since
  // both were tried.
  EXPECT_EQ(discover_codex_cli("/missing/codex").error().full(),
            "configured CodeX CLI command was not found or is not executable: /missing/codex; automatic CodeX CLI "
            "detection also failed");
  // A broken configured command is passed over silently when the search finds one.
  fs::path found = box.program("codex", kWorks);
  EXPECT_EQ(discover_codex_cli("/missing/codex").value(), found);
}

TEST(Discovery, CandidateThatFailsItsVersionRunIsSkipped) {
  RuntimeSandbox box;
  // The failing copy is in the sandbox's bin folder, which is searched before the user folder. A
  // search that stopped at the first existing file would return it.
  box.program("codex", kFails);
  fs::path good = box.program("codex", kWorks, box.user_folder());
  EXPECT_EQ(discover_codex_cli(std::nullopt).value(), good);
  if (kWindows) return;  // no execute permission there
  // A file without execute permission is not a program.
  fs::remove(good);
  // write_file sets no execute permission, unlike write_script. With the failing copy still in
  // bin, no candidate is left.
  test::write_file(good, "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(discover_codex_cli(std::nullopt));
}

TEST(Discovery, CodexInstallFolders) {
  if (kWindows) GTEST_SKIP() << "the Linux homes of the install folders";
  RuntimeSandbox box;
  fs::path volta = box.dir / "volta", pnpm = box.dir / "pnpm", nvm = box.dir / "nvm-bin";
  box.env.set("VOLTA_HOME", volta.string());
  box.env.set("PNPM_HOME", pnpm.string());
  box.env.set("NVM_BIN", nvm.string());
  box.env.set("NPM_CONFIG_PREFIX", "   ");  // blank: no folder
  auto c = codex_candidates();
  // Gives the index of a candidate, or c.size() when it is not in the list; the checks below use
  // both meanings.
  auto pos = [&](const fs::path& p) { return std::find(c.begin(), c.end(), p) - c.begin(); };
  // Folders below home come first, then those named by variables. None of these files was created:
  // install folders are listed unchecked, and it is the version run that weeds them out.
  std::vector<fs::path> expected_order{box.home / ".npm-global/bin/codex", box.home / ".local/bin/codex",
                                       box.home / ".bun/bin/codex", nvm / "codex", volta / "bin/codex",
                                       pnpm / "codex"};
  for (std::size_t i = 0; i < expected_order.size(); ++i) {
    ASSERT_LT(pos(expected_order[i]), static_cast<long>(c.size())) << expected_order[i];
    if (i) {
      EXPECT_LT(pos(expected_order[i - 1]), pos(expected_order[i]));
    }
  }
  // Exactly these six and no more, which also shows that the blank prefix added nothing.
  EXPECT_EQ(c.size(), expected_order.size());

  box.env.set("VOLTA_HOME", "   ");
  box.env.set("NPM_CONFIG_PREFIX", (box.dir / "prefix").string());
  c = codex_candidates();
  // An index equal to the size means absent: blanking the variable removed its folder.
  EXPECT_EQ(pos(volta / "bin/codex"), static_cast<long>(c.size()));
  EXPECT_LT(pos(box.dir / "prefix/bin/codex"), static_cast<long>(c.size()));
}

// The Windows reading of the install-folder table, whichever system runs it.
TEST(Discovery, WindowsInstallFolders) {
  RuntimeSandbox box;
  const char* vars[] = {"APPDATA", "NVM_HOME", "NVM_SYMLINK", "VOLTA_HOME", "SCOOP", "ChocolateyInstall",
                        "ProgramFiles", "ProgramFiles(x86)", "ProgramData", "LOCALAPPDATA"};
  // Values from the machine running the test would otherwise slip into the expected lists.
  for (const char* v : vars) box.env.unset(v);
  const fs::path home = box.dir / "H";
  const fs::path r = box.dir.path();
  // With APPDATA unset, its usual place below home stands in for it. The false argument asks for
  // the short table, without the folders of Node managers and package managers.
  EXPECT_EQ(install_folders_for(InstallLayout::Windows, false, home),
            (std::vector<fs::path>{home / ".npm-global/bin", home / ".local/bin", home / ".bun/bin",
                                   home / "AppData/Roaming/npm", home / "AppData/Local/npm"}));
  // APPDATA counts when present, even empty, yet only as an absolute path
  // (as the others do): a relative one would be read against the current folder.
  box.env.set("APPDATA", (r / "A").string());
  box.env.set("VOLTA_HOME", "   ");
  for (const char* v : {"NVM_HOME", "NVM_SYMLINK", "SCOOP", "ChocolateyInstall", "ProgramFiles",
                        "ProgramFiles(x86)", "ProgramData", "LOCALAPPDATA"})
    box.env.set(v, (r / v).string());
  // Without a home only %APPDATA%\npm remains of the short table. The other variables are set but
  // count only in the long one.
  EXPECT_EQ(install_folders_for(InstallLayout::Windows, false, std::nullopt), (std::vector<fs::path>{r / "A/npm"}));
  EXPECT_EQ(install_folders_for(InstallLayout::Windows, true, std::nullopt),
            (std::vector<fs::path>{r / "A/npm", r / "NVM_HOME", r / "NVM_SYMLINK", r / "SCOOP/shims",
                                   r / "ChocolateyInstall/bin", r / "ProgramFiles/nodejs",
                                   r / "ProgramFiles(x86)/nodejs", r / "ProgramData/npm", r / "LOCALAPPDATA/pnpm",
                                   r / "LOCALAPPDATA/Microsoft/WinGet/Links", r / "LOCALAPPDATA/Programs/nodejs",
                                   r / "LOCALAPPDATA/npm"}));
  auto with_home = install_folders_for(InstallLayout::Windows, true, home);
  // The list without a home has 12 entries, so 6 come from home: five before %APPDATA%\npm at
  // index 5, and scoop\shims at index 9.
  ASSERT_EQ(with_home.size(), 18u);
  EXPECT_EQ(with_home[5], r / "A/npm");
  EXPECT_EQ(with_home[9], home / "scoop/shims");  // after %SCOOP%, before Chocolatey
  // Empty, "." and "rel" are all not absolute, so each folder built from them drops out and only
  // the four from the remaining variables are left.
  for (const char* v : {"APPDATA", "NVM_HOME", "SCOOP"}) box.env.set(v, "");
  box.env.set("NVM_SYMLINK", ".");
  box.env.set("LOCALAPPDATA", "rel");
  EXPECT_EQ(install_folders_for(InstallLayout::Windows, true, std::nullopt),
            (std::vector<fs::path>{r / "ChocolateyInstall/bin", r / "ProgramFiles/nodejs",
                                   r / "ProgramFiles(x86)/nodejs", r / "ProgramData/npm"}));
  // A relative home is treated like a relative variable. APPDATA is present but empty, so it
  // yields no folder either.
  EXPECT_EQ(install_folders_for(InstallLayout::Windows, false, "H").size(), 0u);
}

TEST(Discovery, EditorExtensionBundles) {
  if (kWindows) GTEST_SKIP() << "the home folder there is the profile every test shares";
  RuntimeSandbox box;
  // The mixed case is deliberate: the extension folder is matched without regard to case, but the
  // dash after the name is required.
  fs::path ext = box.home / ".cursor" / "extensions" / "OpenAI.ChatGPT-26.1.0-linux-x64";
  fs::create_directories(box.home / ".vscode" / "extensions" / "openai.chatgpt");  // no dash: no match
  box.program("codex", kWorks, box.home / ".vscode" / "extensions" / "openai.chatgpt" / "bin");
  fs::path deep = ext / "a/b/c/d/e/f";  // six levels below
  box.program("codex", kWorks, deep);
  box.program("codex", kWorks, deep / "g");  // seven levels: never listed
  fs::path outside = box.dir / "outside";
  box.program("codex", kWorks, outside);
  // The link leads to a working codex outside the extension. Following it would let the search
  // leave the folder, or run in circles.
  fs::create_directory_symlink(outside, ext / "link");

  auto c = codex_candidates();
  // Nothing was placed in ext/bin: that path is offered without looking, while deeper ones are
  // listed only when found. This is why discovery at the end settles on the deep copy.
  EXPECT_NE(std::find(c.begin(), c.end(), ext / "bin" / "codex"), c.end());
  EXPECT_NE(std::find(c.begin(), c.end(), deep / "codex"), c.end());
  EXPECT_EQ(std::find(c.begin(), c.end(), deep / "g" / "codex"), c.end());
  EXPECT_EQ(std::find(c.begin(), c.end(), ext / "link" / "codex"), c.end());
  for (const auto& p : c) EXPECT_EQ(p.string().find("openai.chatgpt/"), std::string::npos) << p;
  EXPECT_EQ(discover_codex_cli(std::nullopt).value(), deep / "codex");
}

TEST(Discovery, ExtensionSearchStopsAt24Hits) {
  RuntimeSandbox box;
  fs::path ext = box.dir / "ext";
  // Each of the 30 folders holds one match, so only the cap can bring the result down to 24.
  for (int i = 0; i < 30; ++i) test::write_file(ext / ("d" + std::to_string(i)) / "codex", "");
  std::vector<fs::path> hits;
  find_codex_in_extension(ext, 6, hits);
  EXPECT_EQ(hits.size(), 24u);
}

TEST(Discovery, ExtensionProgramNamesPerSystem) {
  RuntimeSandbox box;
  fs::path ext = box.dir / "ext";
  for (const char* name : {"codex", "CODEX.EXE", "codex.cmd", "Codex.bat", "codex.js", "codex-x"})
    test::write_file(ext / "bin" / name, "");
  std::vector<fs::path> hits;
  find_codex_in_extension(ext, 6, hits);
  // Folder listings come in no fixed order, so the names are compared as a set.
  std::set<std::string> names;
  for (const auto& h : hits) names.insert(h.filename().string());
  // Windows accepts the bare name and the .exe, .cmd and .bat endings in any case; elsewhere only
  // the exact name counts. A script or a longer name is refused on both.
  EXPECT_EQ(names, kWindows ? (std::set<std::string>{"codex", "CODEX.EXE", "codex.cmd", "Codex.bat"})
                            : std::set<std::string>{"codex"});
}

TEST(Discovery, ClaudeUsesItsOwnFoldersAndMessages) {
  RuntimeSandbox box;
  box.env.set("VOLTA_HOME", (box.dir / "volta").string());
  // The same folder does count for Codex, so a shared folder table would wrongly find this copy.
  box.program("claude", kWorks, box.dir / "volta" / "bin");  // not a Claude Code folder
  EXPECT_EQ(discover_claude_code(std::nullopt).error().full(), "Claude Code CLI is not installed or not on PATH");
  EXPECT_EQ(discover_claude_code("/nope/claude").error().full(),
            "configured Claude Code command was not found or is not executable: /nope/claude; automatic Claude "
            "Code detection also failed");
  fs::path local = box.program("claude", kWorks, box.user_folder());
  EXPECT_EQ(discover_claude_code(std::nullopt).value(), local);
  fs::path on_path = box.program("claude", kWorks);
  // The copy in bin wins over the one in the user folder, though it was added later: rank comes
  // from the place, not from age.
  EXPECT_EQ(discover_claude_code(std::nullopt).value(), on_path);
}

TEST(Discovery, HangingCandidateIsStoppedAndSkipped) {
  RuntimeSandbox box;
  // The limit holds for the whole process. It is cut to half a second so the hanging program ends
  // quickly, and put back before the result is checked, so later tests get the normal 30 seconds.
  set_version_run_timeout(std::chrono::milliseconds(500));
  box.program("codex", Answer{.hang = true});
  fs::path good = box.program("codex", kWorks, box.user_folder());
  auto found = discover_codex_cli(std::nullopt);
  set_version_run_timeout(std::chrono::seconds(30));
  EXPECT_EQ(found.value(), good);
}

// Gives each test its own sandbox, settings and pretended connector path. Only the folder of exe
// matters, as "beside the connector" is worked out from it, and the file itself is not created.
// The members depend on one another from top to bottom: install needs box, and exe needs install.
class DeepseekDiscovery : public ::testing::Test {
 protected:
  RuntimeSandbox box;
  fs::path install = box.dir / "install";
  fs::path exe = install / test::program_file_name("tessaryn-connector");
  config::ConnectorConfig config;
  // Reads config at the time of the call, so a test can change a setting and search again.
  Result<fs::path> find() { return discover_deepseek_tui_with(config, exe); }
};

// Each step adds a candidate that outranks all earlier ones, which stay in place as wrong answers.
// From weakest to strongest: PATH, beside the connector, the variable, the configured command.
TEST_F(DeepseekDiscovery, PlacesInOrder) {
  fs::path on_path = box.program("deepseek-tui", {});
  EXPECT_EQ(find().value(), on_path);
  fs::path beside = box.program("deepseek", {}, install);
  EXPECT_EQ(find().value(), beside);  // "deepseek" beside the connector before PATH
  fs::path in_bin = box.program("deepseek-tui", {}, install / "bin");
  EXPECT_EQ(find().value(), in_bin);  // every place of the first name before the second name
  fs::path var = box.program("custom-ds", {}, box.dir.path());
  box.env.set("DEEPSEEK_TUI_BIN", var.string());
  EXPECT_EQ(find().value(), var);
  // The configured command wins over the variable even though it points at the program that ranked
  // lowest in the first step.
  config.runtime.command = " " + on_path.string() + " ";
  EXPECT_EQ(find().value(), on_path);
}

TEST_F(DeepseekDiscovery, IgnoredSettings) {
  fs::path beside = box.program("deepseek-tui", {}, install);
  // A folder or a missing file in the variable is passed over without an error, and the search
  // goes on beside the connector.
  box.env.set("DEEPSEEK_TUI_BIN", box.dir.path().string());  // a folder
  EXPECT_EQ(find().value(), beside);
  box.env.set("DEEPSEEK_TUI_BIN", (box.dir / "missing").string());
  EXPECT_EQ(find().value(), beside);

  fs::path stored = box.program("stored-ds", {}, box.dir.path());
  config.runtime.command = stored.string();
  config.runtime.provider = "codex-cli";  // the stored command belongs to another runtime
  EXPECT_EQ(find().value(), beside);
  config.runtime.provider = "deepseek-tui";
  // The command variable does not displace the stored command here.
  box.env.set("TESSARYN_CONNECTOR_RUNTIME_COMMAND", (box.dir / "other").string());
  EXPECT_EQ(find().value(), stored);
  // The provider variable does count, and it outweighs the provider in config: the stored command
  // is again taken to belong to another runtime and is skipped.
  box.env.set("TESSARYN_CONNECTOR_RUNTIME_PROVIDER", "codex-cli");
  EXPECT_EQ(find().value(), beside);
}

TEST_F(DeepseekDiscovery, TodaysNamesComeBeforeTheOldOnesInEachPlace) {
  fs::path later = box.dir / "later";
  // The bin folder comes before later on PATH and keeps holding the oldest name. Each better name
  // then wins from the second folder, so a name is looked for in all of PATH before the next name
  // is tried.
  box.env.set("PATH", box.bin.string() + (kWindows ? ";" : ":") + later.string());
  box.program("deepseek", {});
  EXPECT_EQ(find().value().filename(), test::program_file_name("deepseek"));
  box.program("deepseek-tui", {}, later);
  EXPECT_EQ(find().value().filename(), test::program_file_name("deepseek-tui"));
  box.program("codew", {}, later);
  EXPECT_EQ(find().value(), later / test::program_file_name("codew"));
  box.program("codewhale-tui", {}, later);
  EXPECT_EQ(find().value(), later / test::program_file_name("codewhale-tui"));
  fs::path today = box.program("codewhale", {}, later);
  EXPECT_EQ(find().value(), today);
  // Beside the connector an old name still comes before PATH.
  fs::path beside = box.program("deepseek", {}, install / "bin");
  // The name order holds within a place only: the oldest name beside the connector beats codewhale
  // on PATH.
  EXPECT_EQ(find().value(), beside);
}

TEST_F(DeepseekDiscovery, InstallFoldersOffPath) {
  if (kWindows) GTEST_SKIP() << "the home folder there is the profile every test shares";
  // Cargo's folder is listed before ~/.local/bin, so when the copy there wins next, it is the name
  // that decides. After that the name stays codewhale and the folders decide: npm's prefix before
  // ~/.local/bin, and PATH before any install folder.
  fs::path cargo = box.program("codew", {}, box.home / ".cargo" / "bin");
  EXPECT_EQ(find().value(), cargo);
  fs::path local = box.program("codewhale", {}, box.home / ".local" / "bin");
  EXPECT_EQ(find().value(), local);  // today's main name first, whatever the folder
  fs::path prefix = box.dir / "prefix";
  box.env.set("NPM_CONFIG_PREFIX", prefix.string());
  fs::path npm = box.program("codewhale", {}, prefix / "bin");
  EXPECT_EQ(find().value(), npm);
  fs::path on_path = box.program("codewhale", {});
  EXPECT_EQ(find().value(), on_path);
}

TEST_F(DeepseekDiscovery, EveryNodeOfNvmNewestFirst) {
  if (kWindows) GTEST_SKIP() << "nvm for Windows keeps one prefix, %NVM_SYMLINK%";
  fs::path versions = box.home / ".nvm" / "versions" / "node";
  // Versions must be compared as numbers: sorted as text, v9.11.2 would come out newer than
  // v20.11.1.
  box.program("codewhale", {}, versions / "v9.11.2" / "bin");
  fs::path newest = box.program("codewhale", {}, versions / "v20.11.1" / "bin");
  box.program("codewhale", {}, versions / "v18.20.0" / "bin");
  fs::create_directories(versions / "v22.0.0" / "bin");  // no runtime installed there
  EXPECT_EQ(find().value(), newest);
  fs::path other = box.dir / "nvm";
  box.env.set("NVM_DIR", other.string());
  fs::path moved = box.program("codewhale", {}, other / "versions" / "node" / "v16.0.0" / "bin");
  // The v16 below NVM_DIR is chosen although ~/.nvm still holds v20, so the variable decides where
  // to look before the newest version is picked.
  EXPECT_EQ(find().value(), moved);
}

TEST_F(DeepseekDiscovery, NpmLinkResolvesToTheDownloadedProgram) {
  if (kWindows) GTEST_SKIP() << "npm links its programs on Linux only";
  fs::path package = box.dir / "prefix" / "lib" / "node_modules" / "codewhale" / "bin";
  // npm installs links in bin that point at a Node wrapper inside the package, and the real
  // program is downloaded into a folder beside that wrapper. The search follows the link to the
  // wrapper and looks there.
  test::write_script(package / "codewhale.js", "#!/bin/sh\nexit 1\n");
  fs::create_symlink(package / "codewhale.js", box.bin / "codewhale");
  fs::create_symlink(package / "codewhale.js", box.bin / "codew");
  // Until the program is downloaded the Node wrapper is all there is.
  EXPECT_EQ(find().value(), box.bin / "codewhale");
  fs::path real = box.program("codewhale", {}, package / "downloads");
  // Once the download exists, it is returned in place of the link, although the link is what was
  // found on PATH.
  EXPECT_EQ(find().value(), real);
  config.runtime.command = (box.bin / "codew").string();
  EXPECT_EQ(find().value(), real);  // codew is a copy of codewhale
  fs::path codew = box.program("codew", {}, package / "downloads");
  // A download with the asked name is preferred; codewhale only stands in while there is no codew.
  EXPECT_EQ(find().value(), codew);
}

TEST_F(DeepseekDiscovery, BareConfiguredNameIsNeverTakenFromTheCurrentFolder) {
  box.program("my-ds", {}, box.dir.path());
  // An empty PATH entry and "." both mean the current folder. The test moves into the folder
  // holding my-ds, so following either would find it.
  box.env.set("PATH", box.bin.string() + (kWindows ? ";;." : "::."));
  fs::path old = fs::current_path();
  fs::current_path(box.dir.path());
  config.runtime.command = "my-ds";
  auto missing = find();
  fs::path on_path = box.program("my-ds", {});
  auto found = find();
  // The old folder is restored before the checks, which is why both results are kept in variables
  // first; the current folder is shared by the whole process.
  fs::current_path(old);
  EXPECT_FALSE(missing);
  EXPECT_EQ(found.value(), on_path);
}

// The Windows reading of the files an install leaves, whichever system runs it.
TEST(DeepseekPrograms, WindowsShimsStandForTheProgramBehindThem) {
  test::TempDir dir;
  // Creates a file at a path below the temporary folder and returns its full path. The content is
  // the same for shims and programs, as the lookup goes by name and place.
  auto file = [&](const fs::path& p) {
    test::write_script(dir.path() / p, "@exit /b 1\r\n");
    return dir.path() / p;
  };
  auto program = [&](const fs::path& p) { return deepseek_program(InstallLayout::Windows, dir.path() / p); };
  // npm's prefix: shims beside node_modules, the real program below it.
  for (const char* shim : {"npm/codewhale.cmd", "npm/codewhale.ps1", "npm/codewhale", "npm/codew.cmd"}) file(shim);
  // A shim by itself stands for nothing: the answer is empty, not the shim, until the program
  // behind it exists.
  EXPECT_EQ(program("npm/codewhale.cmd"), std::nullopt);  // no program downloaded
  fs::path real = file("npm/node_modules/codewhale/bin/downloads/codewhale.exe");
  // The .cmd, .ps1 and bare shell forms all lead to the same program, and so does codew, for want
  // of a codew.exe.
  for (const char* shim : {"npm/codewhale.cmd", "npm/codewhale.ps1", "npm/codewhale", "npm/codew.cmd"})
    EXPECT_EQ(program(shim), real) << shim;
  EXPECT_EQ(program("npm/node_modules/codewhale/bin/codewhale.js"), std::nullopt);
  // The installers' folder: codewhale.bat opens a terminal on the .exe beside it.
  file("inst/codewhale.bat");
  EXPECT_EQ(program("inst/codewhale.bat"), std::nullopt);
  fs::path exe = file("inst/codewhale.exe");
  // Here the program is looked for beside the batch file, not below node_modules, so both layouts
  // must keep working.
  EXPECT_EQ(program("inst/codewhale.bat"), exe);
  EXPECT_EQ(program("inst/CODEWHALE.EXE").has_value(), kWindows);  // a Windows folder folds case
  EXPECT_EQ(program("inst/missing.exe"), std::nullopt);
  // The .exe is tried before the .cmd, so a real program wins over a shim in the same folder.
  EXPECT_EQ(deepseek_files(InstallLayout::Windows, "codew"), (std::vector<std::string>{"codew.exe", "codew.cmd"}));
  EXPECT_EQ(deepseek_files(InstallLayout::Linux, "codew"), (std::vector<std::string>{"codew"}));
}

TEST(DeepseekPrograms, InstallFoldersOfEachSystem) {
  test::ScopedEnv env;
  for (const char* v : {"APPDATA", "NVM_SYMLINK", "NVM_BIN", "NVM_DIR", "CARGO_HOME", "LOCALAPPDATA", "SCOOP",
                        "NPM_CONFIG_PREFIX", "HOMEBREW_PREFIX"})
    env.unset(v);
  // Any absolute path would do here. No folder is created, since the tables are built without
  // checking that a folder exists.
  const fs::path r = fs::current_path();
  const fs::path home = r / "H";
  std::vector<fs::path> linux_folders{home / ".npm-global/bin", home / ".cargo/bin", home / ".local/bin",
                                      "/home/linuxbrew/.linuxbrew/bin", home / ".bun/bin"};
  // Linux's fixed folder is no absolute path on Windows.
  if (kWindows) linux_folders.erase(linux_folders.begin() + 3);
  EXPECT_EQ(deepseek_install_folders_for(InstallLayout::Linux, home), linux_folders);
  env.set("APPDATA", (r / "A").string());
  env.set("LOCALAPPDATA", (r / "L").string());
  env.set("SCOOP", "  ");  // blank: no folder
  // Unlike the Codex table, this one keeps the usual npm folder below home even when APPDATA is
  // set. A blank SCOOP adds nothing, but the scoop folder below home stays.
  EXPECT_EQ(deepseek_install_folders_for(InstallLayout::Windows, home),
            (std::vector<fs::path>{r / "A/npm", home / "AppData/Roaming/npm", home / ".cargo/bin", home / ".local/bin",
                                   home / "bin", r / "L/Programs/CodeWhale/bin", r / "L/Microsoft/WinGet/Links",
                                   home / "scoop/shims", home / ".bun/bin"}));
  // Relative values, and a relative home, are passed over.
  for (const char* v : {"NPM_CONFIG_PREFIX", "CARGO_HOME", "HOMEBREW_PREFIX", "NVM_BIN", "NVM_DIR"}) env.set(v, "rel");
  // With all variables and home relative, the one fixed folder is left, and on Windows that is not
  // absolute either.
  EXPECT_EQ(deepseek_install_folders_for(InstallLayout::Linux, fs::path("H")),
            kWindows ? std::vector<fs::path>{} : std::vector<fs::path>{"/home/linuxbrew/.linuxbrew/bin"});
  // The sentence names the folders in the order they are searched, with variables before the home
  // folders that stand in for them. A change to the folder table needs the same change in this
  // text.
  EXPECT_EQ(deepseek_search_text(InstallLayout::Linux),
            "Looked for codewhale, codewhale-tui, codew, deepseek-tui and deepseek beside the connector, on PATH and "
            "in $NPM_CONFIG_PREFIX/bin, ~/.npm-global/bin, $NVM_BIN, ~/.nvm/versions/node/*/bin, $CARGO_HOME/bin, "
            "~/.cargo/bin, ~/.local/bin, $HOMEBREW_PREFIX/bin, /home/linuxbrew/.linuxbrew/bin and ~/.bun/bin.");
  EXPECT_EQ(deepseek_search_text(InstallLayout::Windows),
            "Looked for codewhale, codewhale-tui, codew, deepseek-tui and deepseek beside the connector, on PATH, in "
            "the Path stored for the user and the machine and in %APPDATA%\\npm, ~\\AppData\\Roaming\\npm, "
            "%NVM_SYMLINK%, %CARGO_HOME%\\bin, ~\\.cargo\\bin, ~\\.local\\bin, ~\\bin, "
            "%LOCALAPPDATA%\\Programs\\CodeWhale\\bin, %LOCALAPPDATA%\\Microsoft\\WinGet\\Links, %SCOOP%\\shims, "
            "~\\scoop\\shims and ~\\.bun\\bin.");
}

TEST_F(DeepseekDiscovery, Errors) {
  // The error messages end with the search text of the system running the test, so it is chosen
  // once and appended to both.
  const std::string searched = deepseek_search_text(kWindows ? InstallLayout::Windows : InstallLayout::Linux);
  EXPECT_EQ(find().error().full(),
            "Tessaryn Connector installation is incomplete: missing local AI coding runtime. Install it with `npm i -g "
            "codewhale`, reinstall the full connector package, or set DEEPSEEK_TUI_BIN for development. " + searched);
  // Once a command is configured, the message must name it and suggest clearing it, as an outdated
  // setting may be the cause.
  config.runtime.command = "ds-missing";
  EXPECT_EQ(find().error().full(),
            "configured DeepSeek-TUI command was not found: ds-missing; bundled runtime and PATH fallback were also "
            "unavailable. Install the runtime with `npm i -g codewhale`, reinstall the full connector package, clear "
            "the configured runtime command, or set DEEPSEEK_TUI_BIN. " + searched);
  // The connector's own path arrives as a result that may have failed. That failure is passed on
  // with its cause attached, and no search message replaces it.
  auto no_exe = discover_deepseek_tui_with(config, fail(Error("No such file or directory (os error 2)")
                                                            .context("failed to locate current executable")));
  EXPECT_EQ(no_exe.error().plain(), "failed to locate current executable");
  EXPECT_EQ(no_exe.error().causes().size(), 1u);
  // A batch file alone cannot be started with a prompt: it is refused, naming the program to give instead.
  const fs::path shim = box.dir / "shims/codewhale.cmd";
  test::write_file(shim, "@echo off\r\n");
  config.runtime.command = shim.string();
  // Only Windows gives the special advice; elsewhere the same file is reported as a command that
  // was not found.
  if (kWindows)
    EXPECT_EQ(find().error().full(),
              "configured DeepSeek-TUI command " + fs::absolute(shim).string() +
                  " is a batch file, which cannot carry the prompt to the runtime, and no codewhale.exe is beside "
                  "it: set the runtime command to the program itself, codewhale.exe (npm puts it in "
                  "node_modules\\codewhale\\bin\\downloads below the folder of its shim)");
  else
    EXPECT_TRUE(find().error().full().starts_with("configured DeepSeek-TUI command was not found: ")) << find().error().full();
}

}  // namespace
}  // namespace tc
