/*
 * Checks how program folders and programs are found, from pure text handling up to real lookups.
 * The first tests feed fixed strings to the path-list splitters, the percent expansion, the
 * registry and `where` output parsers, and the duplicate and name-variant helpers, so Windows text
 * rules are tested on any platform. The later ones build folders in a RuntimeSandbox, point PATH
 * at them and run the lookups for real. Those pick their separator and expectations by
 * platform_name(), and one of them changes the process's current folder for a while.
 */
#include <gtest/gtest.h>

#include "platform/host.h"
#include "runtime/discovery/search_path.h"
#include "support/runtime_sandbox.h"

namespace tc {
using namespace tc::discovery;
namespace {

namespace fs = std::filesystem;
using test::RuntimeSandbox;
using test::ScopedEnv;
using Strings = std::vector<std::string>;

// Quotes are dropped and hide semicolons, wherever in an entry they stand; an unclosed quote runs
// to the end of the text. Empty entries are kept, so the result has one entry more than there are
// unquoted semicolons: "C:\a;;C:\b;" has three and gives four, and empty text gives one empty
// entry.
TEST(SearchPath, WindowsPathListSplit) {
  std::pair<std::string, Strings> cases[] = {
      {"C:\\a;;C:\\b;", {"C:\\a", "", "C:\\b", ""}},
      {"", {""}},
      {"\"C:\\semi;colon\";C:\\x", {"C:\\semi;colon", "C:\\x"}},
      {"C:\\Pro\"gram Fi\"les", {"C:\\Program Files"}},
      {"\"unterminated;still", {"unterminated;still"}},
  };
  for (const auto& [text, entries] : cases) EXPECT_EQ(split_windows_path_list(text), entries) << text;
}

// Here only the colon separates and a quote is an ordinary character, so the second text stays one
// entry, quotes and semicolon included.
TEST(SearchPath, LinuxPathListSplit) {
  EXPECT_EQ(split_path_list("/a::/b:"), (Strings{"/a", "", "/b", ""}));
  EXPECT_EQ(split_path_list("\"/q\";x"), (Strings{"\"/q\";x"}));
}

// A set but empty variable expands to nothing, while an unknown name keeps its percent signs. The
// closing percent sign belongs to its own name, which is why two references back to back both
// expand.
TEST(SearchPath, ExpandEnvVars) {
  ScopedEnv env;
  env.set("TC_T_HOME", "/home/u");
  env.set("TC_T_EMPTY", "");
  env.set("TC_T_SELF", "%TC_T_HOME%");
  env.unset("TC_T_UNKNOWN");
  std::pair<const char*, const char*> cases[] = {
      {"%TC_T_HOME%\\bin;C:\\x", "/home/u\\bin;C:\\x"},
      {"a%TC_T_EMPTY%b", "ab"},
      {"%TC_T_UNKNOWN%\\x", "%TC_T_UNKNOWN%\\x"},
      {"100%", "100%"},
      {"50%% off", "50%% off"},
      {"%TC_T_SELF%", "%TC_T_HOME%"},  // a value is not scanned again
      {"%TC_T_HOME%%TC_T_HOME%", "/home/u/home/u"},
      {"x%TC_T_HOME", "x%TC_T_HOME"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(expand_env_vars(in), out) << in;
}

// The name and type match without regard to case, and the value is the rest of the line with its
// end trimmed, so inner spaces survive. Percent references are left alone at this stage. A longer
// name such as PathExt, an unknown type or a blank value gives nullopt.
TEST(SearchPath, RegistryPathLine) {
  std::pair<const char*, std::optional<std::string>> cases[] = {
      {"    Path    REG_EXPAND_SZ    %USERPROFILE%\\bin;C:\\Program Files\\x  ",
       "%USERPROFILE%\\bin;C:\\Program Files\\x"},
      {"PATH REG_SZ C:\\a", "C:\\a"},
      {"path\treg_sz\tC:\\a b", "C:\\a b"},
      {"PathExt REG_SZ .EXE", std::nullopt},
      {"Path REG_SZ   ", std::nullopt},
      {"Path SZ C:\\a", std::nullopt},
      {"HKEY_CURRENT_USER\\Environment", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, value] : cases) EXPECT_EQ(parse_reg_path_line(line), value) << line;
}

TEST(SearchPath, RegistryOutputEntries) {
  ScopedEnv env;
  env.set("TC_T_PROFILE", "C:\\Users\\u");
  // As `reg query ... /v Path` prints it: a blank line, the key, the value.
  const std::string out =
      "\r\nHKEY_CURRENT_USER\\Environment\r\n"
      "    Path    REG_EXPAND_SZ    %TC_T_PROFILE%\\bin;C:\\Program Files\\x;;\"C:\\a;b\"\r\n"
      "    PathExt    REG_SZ    .EXE\r\n\r\n";
  // The Path line alone supplies entries: its variable is expanded, the double semicolon leaves an
  // empty entry, and the quoted "C:\a;b" stays whole.
  EXPECT_EQ(registry_path_entries(out),
            (Strings{"C:\\Users\\u\\bin", "C:\\Program Files\\x", "", "C:\\a;b"}));
  // Without a Path line there are no entries at all, unlike the single empty entry that splitting
  // empty text gives.
  EXPECT_EQ(registry_path_entries("\r\nreg: Unable to find the specified registry value\r\n"), Strings{});
  // Bytes that are not UTF-8 become U+FFFD; a last line without LF counts.
  EXPECT_EQ(registry_path_entries("Path REG_SZ C:\\\xff"), (Strings{"C:\\\xEF\xBF\xBD"}));
}

TEST(SearchPath, WhereOutputPaths) {
  // Each line is trimmed and blank ones are dropped, but repeats stay in place; removing them is
  // not this function's job.
  EXPECT_EQ(where_output_paths("C:\\npm\\codex.cmd\r\n\r\n  C:\\x y\\codex.exe \r\nC:\\npm\\codex.cmd"),
            (Strings{"C:\\npm\\codex.cmd", "C:\\x y\\codex.exe", "C:\\npm\\codex.cmd"}));
  EXPECT_EQ(where_output_paths(" \r\n\n"), Strings{});
}

TEST(SearchPath, Deduplication) {
  // The first spelling met is the one kept. Of these six, ignoring case leaves three and exact
  // comparison five; a trailing separator makes a different path in both.
  std::vector<fs::path> in{"C:\\Tools", "c:\\tools", "C:\\Tools\\", "/a", "/A", "/a"};
  EXPECT_EQ(dedup_paths_ignore_case(in), (std::vector<fs::path>{"C:\\Tools", "C:\\Tools\\", "/a"}));
  EXPECT_EQ(dedup_paths_exact(in),
            (std::vector<fs::path>{"C:\\Tools", "c:\\tools", "C:\\Tools\\", "/a", "/A"}));
}

TEST(SearchPath, WindowsNameVariants) {
  // The bare name comes first. Only a name already ending in .exe, in any case, stands alone;
  // "codex.cmd" still gets all three endings added.
  EXPECT_EQ(windows_name_variants("codex"), (Strings{"codex", "codex.exe", "codex.cmd", "codex.bat"}));
  EXPECT_EQ(windows_name_variants("CODEX.EXE"), (Strings{"CODEX.EXE"}));
  EXPECT_EQ(windows_name_variants("codex.cmd"),
            (Strings{"codex.cmd", "codex.cmd.exe", "codex.cmd.cmd", "codex.cmd.bat"}));
  EXPECT_EQ(windows_name_variants(""), (Strings{"", ".exe", ".cmd", ".bat"}));
}

// The first PATH folder holds a decoy with the tool's name and the second the real program, so a
// lookup that stopped at the first matching name would return the wrong path.
TEST(SearchPath, LookupsNeedAProgramAndKeepPathOrder) {
  RuntimeSandbox box;
  const bool windows = platform::platform_name() == "windows";
  const std::string sep = windows ? ";" : ":";
  const std::string tool = test::program_file_name("tool");
  fs::path first = box.dir / "first", second = box.dir / "second";
  fs::create_directories(first / "tool-dir");
  if (windows)
    fs::create_directories(first / tool);  // a folder is no program
  else
    test::write_file(first / tool, "not executable");
  box.program("tool", {}, second);
  fs::create_directories(second / "tool-dir");
  box.env.set("PATH", first.string() + sep + second.string() + sep + second.string());

  EXPECT_EQ(find_on_path(tool), second / tool);
  EXPECT_EQ(find_in_search_path(tool), second / tool);
  EXPECT_EQ(find_on_path("tool-dir"), std::nullopt);
  auto dirs = search_path_dirs();  // on Windows the stored Path values follow
  // Stops the test before begin() + 2 could run past the end.
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(std::vector<fs::path>(dirs.begin(), dirs.begin() + 2), (std::vector<fs::path>{first, second}));
  // `where` reports every PATH entry that holds it, duplicates included.
  EXPECT_EQ(where_lookup(tool), (std::vector<fs::path>{second / tool, second / tool}));
  EXPECT_TRUE(where_lookup("missing").empty());

  // remove_all clears either form of decoy, file or folder. With a real program in its place the
  // first folder wins, which shows that it was passed over for its content.
  fs::remove_all(first / tool);
  box.program("tool", {}, first);
  EXPECT_EQ(find_in_search_path(tool), first / tool);
}

TEST(SearchPath, EmptyAndRelativeEntriesNameNoFolder) {
  RuntimeSandbox box;
  const std::string tool = test::program_file_name("here-tool");
  box.program("here-tool", {}, box.dir.path());
  box.program("here-tool", {}, box.dir / "rel");
  const char* sep = platform::platform_name() == "windows" ? ";" : ":";
  // The entries are the bin folder, an empty one, "rel" and ".". Once the current folder is the
  // sandbox's, each of the last three would lead to a copy of the tool if it were resolved.
  box.env.set("PATH", box.bin.string() + sep + sep + "rel" + sep + ".");
  fs::path old = fs::current_path();
  fs::current_path(box.dir.path());
  auto on_path = find_on_path(tool);
  auto searched = find_in_search_path("here-tool");
  auto dirs = search_path_dirs();
  auto where = where_lookup("here-tool");
  // The current folder belongs to the whole process, so it is put back before the checks: a
  // failing ASSERT returns at once and would leave later tests in the wrong place.
  fs::current_path(old);
  EXPECT_EQ(on_path, std::nullopt);
  EXPECT_EQ(searched, std::nullopt);
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.front(), box.bin);
  for (const auto& d : dirs) EXPECT_TRUE(d.is_absolute()) << d;
  if (platform::platform_name() != "windows") {
    EXPECT_TRUE(where.empty());  // where.exe itself looks in the current folder first
  }
}

// A path is kept when its direct parent is one of the folders, whatever the case, slash style or
// trailing separator: "C:\NPM\codex.cmd" matches "c:/npm". A subfolder of a listed folder does not
// count, nor does a bare file name.
TEST(SearchPath, WherePathsOutsideThePathFoldersAreDropped) {
  const std::vector<std::string> folders{"C:\\Tools\\", "c:/npm", "\\\\srv\\share\\bin"};
  EXPECT_EQ(where_paths_in({"C:\\work\\codex.exe", "c:\\tools\\codex.exe", "C:\\Tools\\sub\\codex.exe",
                            "C:\\NPM\\codex.cmd", "\\\\SRV\\share\\bin\\codex.exe", "codex.exe"},
                           folders),
            (std::vector<std::string>{"c:\\tools\\codex.exe", "C:\\NPM\\codex.cmd",
                                      "\\\\SRV\\share\\bin\\codex.exe"}));
}

TEST(SearchPath, NoPathNoEntries) {
  ScopedEnv env;
  env.unset("PATH");
  if (platform::platform_name() != "windows") {
    EXPECT_TRUE(search_path_dirs().empty());  // Windows adds the stored values
  }
  // An unset PATH means no folders to search; no built-in default list steps in.
  EXPECT_EQ(find_on_path("sh"), std::nullopt);
}

}  // namespace
}  // namespace tc
