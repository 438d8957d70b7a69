/*
 * Checks how a command becomes a launch plan, from the text rules up to whole plans. The first
 * tests give plain strings to the helpers that recognise a batch shim or an interpreter by name,
 * fill in a shim's variables and split its text into launchable words. The later ones resolve
 * shims written to a sandbox, where the plan depends on which files exist: node with the script
 * the shim names, else a program it names, else cmd.exe running the shim itself. A command that is
 * no shim gets a direct plan.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "runtime/discovery/launch_plan.h"
#include "support/runtime_sandbox.h"

namespace tc {
using namespace tc::discovery;
namespace {

namespace fs = std::filesystem;
using test::RuntimeSandbox;
using test::ScopedEnv;
using Strings = std::vector<std::string>;

TEST(LaunchPlan, BatchShimTest) {
  // Only the end of the last path component counts, so "dir.cmd/x" is no shim, and a name that is
  // nothing but an extension is none either. The literal "bad.\xff" "cmd" is split because "c" is
  // a hex digit and would otherwise be read into the escape.
  std::pair<const char*, bool> cases[] = {
      {"C:\\x\\claude.CMD", true}, {"tool.BAT", true},  {"/x/tool.bat", true},     {"tool.bat.txt", false},
      {".cmd", false},             {"/x/.bat", false},  {"codex", false},          {"C:\\x\\run.ps1", false},
      {"codex.exe", false},        {"dir.cmd/x", false}, {"bad.\xff" "cmd", false},
      // Windows drops the dots and spaces at a name's end and runs these through cmd.exe.
      {"C:\\x\\run.cmd.", true},    {"/x/run.BAT . ", true}, {"run.cmd.txt.", false}, {".cmd.", false},
  };
  for (auto [cmd, shim] : cases) EXPECT_EQ(is_batch_shim(cmd), shim) << cmd;
}

TEST(LaunchPlan, CommandInterpretersByName) {
  // The whole file name is compared without regard to case or folder, after the dots and spaces at
  // its end are dropped: "cmd.exe  " counts as "cmd.exe".
  for (const char* word : {"C:\\Windows\\system32\\cmd.exe", "CMD.EXE", "cmd.exe.", "powershell.exe", "PwSh.exe",
                           "C:\\WINDOWS\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "wscript.exe",
                           "cscript.exe", "mshta.exe", "node.exe", "/opt/node.exe", "bash.exe", "wsl.exe", "python.exe",
                           "command.com", "cmd.exe  "})
    EXPECT_TRUE(is_command_interpreter(word)) << word;
  // A longer name that merely contains an interpreter's does not match, nor does a bare "cmd"
  // without its extension.
  for (const char* word : {"codex.exe", "claude.exe", "xcmd.exe", "cmd.exe.bak", "node-helper.exe", "cmd"})
    EXPECT_FALSE(is_command_interpreter(word)) << word;
}

TEST(LaunchPlan, ExpandBatchShim) {
  ScopedEnv env;
  env.set("TC_T_COMSPEC", "C:\\Windows\\cmd.exe");
  // Folder and rest are joined by exactly one separator: "%~dp0c.js" gains one, "%~dp0/b.js" has
  // its slash replaced, and "C:\" gets no second one. The folder variables are known in all-lower
  // and all-upper case only, so "%Dp0%" stays as written, while other names are looked up in the
  // environment.
  struct Case {
    const char* text;
    const char* folder;
    const char* expected;
  } cases[] = {
      {"\"%dp0%\\node_modules\\pkg\\cli.js\" %*", "C:\\npm", "\"C:\\npm\\node_modules\\pkg\\cli.js\" %*"},
      {"%~dp0\\a.js %~dp0/b.js %~dp0c.js", "C:\\npm", "C:\\npm\\a.js C:\\npm\\b.js C:\\npm\\c.js"},
      {"%DP0%\\a %dp0% %basedir%\\x %BASEDIR%", "C:\\npm", "C:\\npm\\a C:\\npm C:\\npm\\x C:\\npm"},
      {"%~dp0\\run.js", "C:\\", "C:\\run.js"},  // a root folder already ends in a separator
      {"%dp0%\\run.js", "", "\\run.js"},        // a bare shim name: empty folder
      {"%Dp0%\\x %TC_T_COMSPEC%", "C:\\npm", "%Dp0%\\x C:\\Windows\\cmd.exe"},
  };
  // The separator is passed in, so the Windows rows give the same result on either system.
  for (const auto& c : cases) EXPECT_EQ(expand_batch_shim(c.text, c.folder, '\\'), c.expected) << c.text;
  // On Linux the platform separator is used.
  EXPECT_EQ(expand_batch_shim("%dp0%\\cli.js", "/opt/npm", '/'), "/opt/npm/cli.js");
}

TEST(LaunchPlan, TokenizeShimCommand) {
  // Quotes keep spaces and brackets inside a word; outside them white space, brackets and the
  // signs & ; | end it, and the wide space U+3000 counts as white space. Words without a script or
  // program extension are dropped, which removes "%_prog%", "%*" and a bare "node". A quote left
  // open runs to the end of the text.
  std::pair<const char*, Strings> cases[] = {
      {"@\"%_prog%\"  \"C:\\Program Files\\app\\cli.js\" %*", {"C:\\Program Files\\app\\cli.js"}},
      {"(C:\\a\\run.exe) & tool.com; x.mjs| y.cjs", {"C:\\a\\run.exe", "tool.com", "x.mjs", "y.cjs"}},
      {"APP.EXE cli.MJS readme.txt node", {"APP.EXE", "cli.MJS"}},
      {"'a(b).js'", {"a(b).js"}},
      {"a.js\u3000b.js", {"a.js", "b.js"}},
      {"\"open quote a.js", {"open quote a.js"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(tokenize_shim_command(text), words) << text;

  // The word is trimmed of spaces and separators at both ends before its extension is judged. It
  // is emptied whether kept or dropped, so the caller can collect the next word in the same
  // string.
  std::string word = "  ;x.exe| ";
  Strings words;
  keep_launchable_token(word, words);
  EXPECT_EQ(words, Strings{"x.exe"});
  EXPECT_TRUE(word.empty());
  word = "plain";
  keep_launchable_token(word, words);
  EXPECT_EQ(words, Strings{"x.exe"});
  EXPECT_TRUE(word.empty());
}

TEST(LaunchPlan, DirectForAnythingButAShim) {
  // The plan comes from the name alone: a PowerShell script is not a batch shim and is direct too.
  for (const char* cmd : {"C:\\tools\\codex.exe", "codex", "C:\\x\\run.ps1", "/usr/bin/codex"}) {
    LaunchPlan plan = resolve_command_launch(cmd);
    EXPECT_EQ(plan.strategy, "direct");
    EXPECT_EQ(plan.executable, fs::path(cmd));
    EXPECT_TRUE(plan.prefix_args.empty());
    EXPECT_EQ(plan.shim_parse, "batch_shim=false");
  }
}

TEST(LaunchPlan, MissingShimGoesThroughCmd) {
  // The shim does not exist, so there is no text to parse and only the interpreter is left.
  LaunchPlan plan = resolve_command_launch("C:\\x\\claude.CMD");
  EXPECT_EQ(plan.strategy, "cmd-batch");
  EXPECT_EQ(plan.executable, fs::path("cmd.exe"));
  // The interpreter's settings are fixed on its line, whatever the registry says.
  EXPECT_EQ(plan.prefix_args, (Strings{"/e:ON", "/v:OFF", "/d", "/s", "/c", "C:\\x\\claude.CMD"}));
  EXPECT_EQ(plan.shim_parse, "batch_shim=true parsed_node_script=false shim=C:\\x\\claude.CMD");
  // The keys come out in alphabetical order, and each double backslash in the raw string is JSON's
  // escape for a single one.
  EXPECT_EQ(dump_compact(launch_plan_json(plan)),
            R"({"executable":"cmd.exe","prefix_args":["/e:ON","/v:OFF","/d","/s","/c","C:\\x\\claude.CMD"],)"
            R"("shim_parse":"batch_shim=true parsed_node_script=false shim=C:\\x\\claude.CMD","strategy":"cmd-batch"})");
}

// An npm-style shim in `npm` that starts its script through %dp0%.
struct ShimFixture {
  RuntimeSandbox box;
  // Members are initialised in the order they are declared, so the sandbox must stay first and the
  // folder ahead of the two paths built from it.
  fs::path npm = box.dir / "npm";
  fs::path shim = npm / "codex.cmd";
  fs::path script = npm / "node_modules" / "pkg" / "cli.js";
  ShimFixture() {
    // Forward slashes let the script's path resolve on both systems.
    test::write_file(shim, "@ECHO off\r\nSETLOCAL\r\n\"%_prog%\"  \"%dp0%/node_modules/pkg/cli.js\" %*\r\n");
    test::write_file(script, "// entry\n");
  }
};

TEST(LaunchPlan, NodeScriptPrefersNodeBesideTheShim) {
  ShimFixture f;
  fs::path node_on_path = f.box.program("node", test::Answer{});
  // Both programs exist at once, so the result shows which is preferred and not just which is
  // found.
  fs::path node_beside = f.box.program("node", test::Answer{}, f.npm);
  LaunchPlan plan = resolve_command_launch(f.shim.string());
  EXPECT_EQ(plan.strategy, "node-script");
  EXPECT_EQ(plan.executable, node_beside);
  // The script's path as the shim writes it, below the folder.
  EXPECT_EQ(plan.prefix_args,
            Strings{path_text(f.npm) + static_cast<char>(fs::path::preferred_separator) + "node_modules/pkg/cli.js"});
  EXPECT_EQ(plan.shim_parse, "batch_shim=" + f.shim.string() + " parsed_node_script=true");

  fs::remove(node_beside);
  plan = resolve_command_launch(f.shim.string());
  EXPECT_EQ(plan.strategy, "node-script");
  EXPECT_EQ(plan.executable, node_on_path);
}

TEST(LaunchPlan, ShimFallsThroughToTheProgramItNamesThenCmd) {
  ShimFixture f;  // no node anywhere
  test::write_file(f.npm / "codex.exe", "MZ");
  // The script comes first in the text, but without node it cannot be used, so the program after
  // it is taken.
  test::write_file(f.shim, "\"%dp0%/node_modules/pkg/cli.js\" || \"%~dp0/codex.exe\" %*\r\n");
  LaunchPlan plan = resolve_command_launch(f.shim.string());
  EXPECT_EQ(plan.strategy, "cmd-direct-exe");
  EXPECT_EQ(plan.executable, f.npm / "codex.exe");
  EXPECT_TRUE(plan.prefix_args.empty());
  EXPECT_EQ(plan.shim_parse, "batch_shim=" + f.shim.string() + " parsed_direct_exe=true");

  // With node found but the script missing, the named program still wins.
  f.box.script("node", "exit 0\n");
  fs::remove(f.script);
  EXPECT_EQ(resolve_command_launch(f.shim.string()).strategy, "cmd-direct-exe");

  fs::remove(f.npm / "codex.exe");
  EXPECT_EQ(resolve_command_launch(f.shim.string()).strategy, "cmd-batch");
}

TEST(LaunchPlan, ShimThatIsNotUtf8GoesThroughCmd) {
  ShimFixture f;
  f.box.script("node", "exit 0\n");
  // Node and the script are both present, so only the two invalid bytes keep this from being a
  // node-script plan.
  test::write_file(f.shim, "\"%dp0%/node_modules/pkg/cli.js\" \xff\xfe\r\n");
  EXPECT_EQ(resolve_command_launch(f.shim.string()).strategy, "cmd-batch");
}

// "x.cmd." runs through cmd.exe on Windows, so it gets a shim's plan.
TEST(LaunchPlan, AShimNameEndingInADotIsAShim) {
  ShimFixture f;
  fs::path node = f.box.script("node", "exit 0\n");
  const fs::path dotted = f.npm / "codex.cmd.";
  // Elsewhere the dotted name is a separate file and needs its own copy.
  if (!fs::exists(dotted)) fs::copy_file(f.shim, dotted);  // on Windows it names the shim itself
  LaunchPlan plan = resolve_command_launch(dotted.string());
  EXPECT_EQ(plan.strategy, "node-script");
  EXPECT_EQ(plan.executable, node);
  // The space at the end still makes this a batch name, so a missing file gives the cmd.exe plan
  // and not a direct one.
  plan = resolve_command_launch((f.npm / "missing.bat ").string());
  EXPECT_EQ(plan.strategy, "cmd-batch");
}

// Nothing comes from the connector's current folder: not a shim named
// without its folder, nor a script or program a shim names relatively.
TEST(LaunchPlan, NothingIsTakenFromTheCurrentFolder) {
  ShimFixture f;
  f.box.script("node", "exit 0\n");
  test::write_file(f.npm / "local.cmd", "node node_modules/pkg/cli.js %*\r\n");
  test::write_file(f.npm / "relative.cmd", "node_modules\\pkg\\cli.js || tool.exe %*\r\n");
  test::write_file(f.npm / "tool.exe", "MZ");
  fs::path old = fs::current_path();
  // From here the relative names could be resolved against the current folder, so the plans show
  // that this is not done.
  fs::current_path(f.npm);
  LaunchPlan bare = resolve_command_launch("local.cmd");
  LaunchPlan relative = resolve_command_launch((f.npm / "relative.cmd").string());
  // Restored at once, so that nothing later in the process runs from the sandbox folder.
  fs::current_path(old);
  EXPECT_EQ(bare.strategy, "cmd-batch");
  EXPECT_EQ(relative.strategy, "cmd-batch");
  EXPECT_EQ(first_direct_exe({"tool.exe", "node_modules/pkg/cli.js"}), std::nullopt);
}

// An interpreter a shim names (%COMSPEC%, PowerShell, node.exe without its
// script) would take the runtime's arguments and prompt as its own input:
// the next program the shim names is taken, or the shim runs through cmd.exe.
TEST(LaunchPlan, AnInterpreterIsNeverTheShimsProgram) {
  ShimFixture f;  // no node anywhere
  // Without the script no node-script plan is possible, even where the node.exe written next is
  // found beside the shim.
  fs::remove(f.script);
  // The interpreters really exist, so they are passed over for their names and not because they
  // are missing.
  for (const char* name : {"cmd.exe", "powershell.exe", "pwsh.exe", "node.exe", "CScript.EXE"})
    test::write_file(f.npm / name, "MZ");
  ScopedEnv env;
  env.set("COMSPEC", (f.npm / "cmd.exe").string());
  test::write_file(f.shim, "@\"%COMSPEC%\" /c \"%dp0%/powershell.exe\" \"%~dp0/pwsh.exe\" \"%dp0%/node.exe\" "
                           "\"%dp0%/node_modules/pkg/cli.js\" \"%dp0%/CScript.EXE\" %*\r\n");
  EXPECT_EQ(resolve_command_launch(f.shim.string()).strategy, "cmd-batch");
  test::write_file(f.npm / "codex.exe", "MZ");
  // The first program named is now cmd.exe, through COMSPEC. It is skipped and the search goes on
  // to codex.exe instead of ending there.
  test::write_file(f.shim, "\"%COMSPEC%\" /c \"%dp0%/codex.exe\" %*\r\n");
  LaunchPlan plan = resolve_command_launch(f.shim.string());
  EXPECT_EQ(plan.strategy, "cmd-direct-exe");
  EXPECT_EQ(plan.executable, f.npm / "codex.exe");
}

}  // namespace
}  // namespace tc
