/*
 * Checks ignore rules against a table of fixed verdicts and then against git itself.
 * IgnoreRules::parse turns the text of a ".gitignore" into rules, and match judges one relative
 * path, told whether it is a folder. It judges only the path it is given, so the comparison with
 * git asks about the parent folders as well. The last test sets the environment variables that
 * decide where the global excludes file is looked for.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/scoped_env.h"
#include "support/workspace_helpers.h"
#include "workspace/ignore.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;

constexpr auto N = IgnoreMatch::None;
constexpr auto I = IgnoreMatch::Ignore;
constexpr auto W = IgnoreMatch::Whitelist;

TEST(IgnoreRules, MatchLikeGitignore) {
  struct Case { const char* rules; const char* path; bool dir; IgnoreMatch want; };
  const Case cases[] = {
      {"*.log", "a.log", false, I},
      {"*.log", "deep/er/a.log", false, I},
      {"*.log", "a.log.txt", false, N},
      {"*.log", ".log", false, I},
      {"*.LOG", "a.log", false, N},  // case matters
      {"build/", "build", true, I},
      {"build/", "build", false, N},  // a trailing "/" matches folders only
      {"build/", "src/build", true, I},
      {"/build", "build", false, I},
      {"/build", "src/build", false, N},
      {"doc/*.txt", "doc/a.txt", false, I},
      {"doc/*.txt", "doc/sub/a.txt", false, N},
      {"doc/*.txt", "x/doc/a.txt", false, N},  // a "/" inside anchors the pattern
      {"foo/bar/", "foo/bar", true, I},
      {"foo/bar/", "x/foo/bar", true, N},
      {"**/foo", "foo", false, I},
      {"**/foo", "a/b/foo", false, I},
      {"**/foo/x", "a/foo/x", false, I},
      {"foo/**", "foo/a", false, I},
      {"foo/**", "foo/a/b", false, I},
      {"foo/**", "foo", true, N},
      {"a/**/b", "a/b", false, I},
      {"a/**/b", "a/x/y/b", false, I},
      {"a/**/b", "a/xb", false, N},
      {"**", "any/thing", false, I},
      {"abc**", "abcdef", false, I},  // "**" inside a name is a plain "*"
      {"*", "dir/file", false, I},
      {"a/*", "a/b", false, I},
      {"a/*", "a/b/c", false, N},
      {"?.c", "a.c", false, I},
      {"?.c", "ab.c", false, N},
      {"[abc].c", "b.c", false, I},
      {"[abc].c", "d.c", false, N},
      {"[!abc].c", "d.c", false, I},
      {"[^abc].c", "a.c", false, N},
      {"[a-c]x", "bx", false, I},
      {"[]]x", "]x", false, I},
      {"a[", "a[", false, N},  // an unclosed class never matches
      {"a\\*b", "a*b", false, I},
      {"a\\*b", "axb", false, N},
      {"*.log\n!keep.log", "keep.log", false, W},
      {"*.log\n!keep.log", "x.log", false, I},
      {"!keep.log\n*.log", "keep.log", false, I},  // the last match decides
      {"# comment", "# comment", false, N},
      {"\\#hash", "#hash", false, I},
      {"\\!bang", "!bang", false, I},
      {"trail   ", "trail", false, I},
      {"space\\ ", "space ", false, I},
      {"crlf\r\nnext", "crlf", false, I},
      {"\n\n   \n", "x", false, N},
      {"/", "x", true, N},
      {"*.o\n*.a", "lib/x.a", false, I},
      {"src/*/gen", "src/a/gen", true, I},
      {"src/*/gen", "src/a/b/gen", true, N},
  };
  for (const auto& c : cases) {
    auto rules = IgnoreRules::parse(c.rules);
    EXPECT_EQ(rules.match(c.path, c.dir), c.want) << "rules: " << c.rules << " path: " << c.path;
  }
}

// Each case is one folder with its own ".gitignore"; git's verdict on every
// file there is the reference.
TEST(IgnoreRules, AgreeWithGit) {
  TC_SKIP_WITHOUT_GIT();
  struct Case {
    std::string rules;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"[[:digit:]]x", {"5x", "ax", "x", "55x"}},
      {"[[:alpha:]][[:upper:]]", {"aB", "ab", "1B", "ZZ"}},
      {"[![:digit:]]y", {"ay", "5y", "_y"}},
      {"[[:xdigit:][:punct:]]z", {"fz", "_z", "gz", "Fz"}},
      {"[[:alnum:]]", {"a", "0", "-"}},
      {"[[:lower:][:space:]]w", {"aw", " w", "Aw"}},
      {"[[:digit]v", {"dv", "[v", ":v", "xv"}},  // no ":]": a plain set
      {"[[:nosuch:]]q", {"nq", "q", ":q"}},    // an unknown class matches nothing
      {"sp  ", {"sp", "sp ", "sp  "}},
      {"tab\t", {"tab\t", "tab"}},
      {"mix \t", {"mix \t", "mix"}},
      {"esc\\   ", {"esc ", "esc", "esc  "}},
      {"bs\\\\  ", {"bs\\", "bs"}},
      {"*.log\n!keep.log", {"a.log", "keep.log", "d/b.log"}},
      {"build/", {"build/x", "src/build/y", "buildx"}},
      {"/top.txt\ndoc/*.md", {"top.txt", "s/top.txt", "doc/a.md", "doc/s/b.md"}},
  };
  test::TempDir tmp;
  fs::path repo = tmp / "repo";
  test::init_repo(repo);
  std::set<std::string> ours;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Folders c0, c1 and so on keep the cases apart, since a ".gitignore" applies only to its own
    // folder and what lies below it.
    const std::string dir = "c" + std::to_string(i);
    test::write_file(repo / dir / ".gitignore", cases[i].rules + "\n");
    auto rules = IgnoreRules::parse(cases[i].rules);
    std::vector<std::string> files = cases[i].files;
    // Git judges this file like any other untracked one, so it is judged here too; otherwise a
    // rule that matched it would make the two sets differ.
    files.push_back(".gitignore");
    for (const auto& f : files) {
      // The rules file is already there, and writing "x" over it would replace the rules under
      // test.
      if (f != ".gitignore") test::write_file(repo / dir / f, "x");
      // A file is ignored when it, or a folder above it, is.
      bool ignored = rules.match(f, false) == IgnoreMatch::Ignore;
      // Asks about each parent as a folder, from the top down. For "src/build/y" these are "src"
      // and then "src/build", and the rule "build/" matches the second.
      for (auto slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1))
        ignored = ignored || rules.match(f.substr(0, slash), true) == IgnoreMatch::Ignore;
      if (ignored) ours.insert(dir + "/" + f);
    }
  }
  // Nothing is added to the repository, so every file counts as "others". With -z the names come
  // unquoted and each ends in a NUL, which matters for names that hold a tab or a backslash.
  std::string listed = test::git(repo, {"ls-files", "--others", "--ignored", "--exclude-standard", "-z"});
  std::set<std::string> theirs;
  // Every name is closed by a NUL, so the loop ends after the last one without adding an empty
  // entry; empty output gives an empty set.
  for (std::size_t start = 0, end; (end = listed.find('\0', start)) != std::string::npos; start = end + 1)
    theirs.insert(listed.substr(start, end - start));
  // Comparing whole sets catches both a file ignored only by git and one ignored only by these
  // rules.
  EXPECT_EQ(ours, theirs);
}

TEST(IgnoreRules, EmptyFileHasNoRules) {
  EXPECT_TRUE(IgnoreRules::parse("").empty());
  EXPECT_TRUE(IgnoreRules::parse("# only\n\n").empty());
  EXPECT_FALSE(IgnoreRules::parse("x").empty());
}

// Git's global excludes file lives below HOME; on Windows, as Git for
// Windows has it, the profile stands in for an unset HOME.
TEST(GitGlobalExcludes, BelowHomeOrOnWindowsTheProfile) {
  test::TempDir home;
  // All three variables are fixed, so that the values of the machine running the test cannot
  // decide the result.
  test::ScopedEnv env({{"HOME", path_text(home.path())}, {"XDG_CONFIG_HOME", std::nullopt}, {"USERPROFILE", std::nullopt}});
  const fs::path below_home = home.path() / ".config" / "git" / "ignore";
  EXPECT_EQ(git_global_excludes_path(), below_home);
  // The profile now points at the folder HOME named before, so Windows must give the same path
  // again, and other systems none.
  env.unset("HOME");
  env.set("USERPROFILE", path_text(home.path()));
  if (platform::platform_name() == "windows")
    EXPECT_EQ(git_global_excludes_path(), below_home);
  else
    EXPECT_EQ(git_global_excludes_path(), std::nullopt);
}

}  // namespace
}  // namespace tc::workspace
