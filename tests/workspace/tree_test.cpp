/*
 * Checks the walk that turns a workspace folder into a tree of nodes, and the ways that tree is
 * printed, serialized and requested. Most tests build a folder on disk, collect it and compare a
 * flat list of paths, together with the lines the walk reported for entries it had to skip. They
 * cover depth and size limits, ignore files, links, unreadable folders and listing on several
 * threads, where the one-thread result is the reference. The last ones work on nodes made by hand,
 * and on requests, whose depth is forced into a range.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/json.h"
#include "common/text.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/workspace_helpers.h"
#include "workspace/tree.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// One walk's outcome: the tree, and the lines reported for entries that could not be listed.
struct Collected {
  TreeNode root;
  std::vector<std::string> skipped;
};

// Sends the report lines into the caller's vector instead of a log. The options keep only the
// pointer, so the vector has to outlive the walk, and as it is filled without a lock, report calls
// must not overlap.
TreeOptions quiet_options(std::vector<std::string>* lines, std::optional<fs::path> global = std::nullopt) {
  TreeOptions o;
  o.global_excludes = std::move(global);
  o.report = [lines](const std::string& line) { lines->push_back(line); };
  return o;
}

Collected collect(const fs::path& dir, std::uint64_t depth, std::optional<fs::path> global = std::nullopt) {
  Collected c;
  auto r = collect_workspace_tree(test::workspace_at(dir), depth, quiet_options(&c.skipped, std::move(global)));
  // EXPECT, because ASSERT needs a function returning void. After a failure the root stays empty,
  // so the caller's comparisons fail too instead of crashing.
  EXPECT_TRUE(r) << r.error().full();
  if (r) c.root = std::move(*r);
  return c;
}

// Every path in the tree, in pre-order; folders end with "/".
std::vector<std::string> paths(const TreeNode& node) {
  std::vector<std::string> out;
  for (const auto& c : node.children) {
    // The slash makes the kind visible in a comparison: "src/" is a folder, "src" would be a file.
    out.push_back(c.path + (c.kind == "dir" ? "/" : ""));
    auto below = paths(c);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

// The path has to be in the form paths() gives, so a folder is found only with its final slash.
bool listed(const TreeNode& root, const std::string& path) {
  auto all = paths(root);
  return std::find(all.begin(), all.end(), path) != all.end();
}

TEST(Tree, ShapeDepthAndPrintedForm) {
  TempDir tmp;
  fs::path proj = tmp.path() / "proj";
  write_file(proj / "src/main.rs", "fn main() {}");
  write_file(proj / "src/deep/er/x.txt", "x");
  // Depth 2 reaches "src" at level one and "deep" and "main.rs" at level two; "er" and its file
  // lie below.
  auto c = collect(proj, 2);
  EXPECT_EQ(c.root.name, "proj");
  EXPECT_EQ(c.root.kind, "dir");
  EXPECT_EQ(c.root.path, "");
  EXPECT_EQ(paths(c.root), (std::vector<std::string>{"src/", "src/deep/", "src/main.rs"}));
  // The folder at the deepest level is listed without its contents.
  EXPECT_TRUE(c.root.children[0].children[0].children.empty());
  // Each level is indented by two spaces. Folders carry a triangle and files a round bullet, as
  // the next check shows.
  EXPECT_EQ(format_tree_node(collect(proj, 1).root, 0), "\xE2\x96\xBE proj\n  \xE2\x96\xBE src\n");

  fs::remove_all(proj / "src/deep");
  EXPECT_EQ(format_tree_node(collect(proj, 3).root, 0),
            "\xE2\x96\xBE proj\n  \xE2\x96\xBE src\n    \xE2\x80\xA2 main.rs\n");
  // Depth 0 gives the root alone, even though it has contents.
  EXPECT_EQ(collect(proj, 0).root.children.size(), 0u);
  // The largest depth does not wrap around to nothing.
  EXPECT_EQ(paths(collect(proj, UINT64_MAX).root), (std::vector<std::string>{"src/", "src/main.rs"}));

  auto json = tree_node_to_value(collect(proj, 3).root);
  EXPECT_EQ(dump_compact(json),
            R"({"name":"proj","kind":"dir","path":"","children":[{"name":"src","kind":"dir","path":"src","children":)"
            R"([{"name":"main.rs","kind":"file","path":"src/main.rs","children":[]}]}]})");
  EXPECT_EQ(serialize_tree_node(collect(proj, 3).root), dump_pretty(json));
}

TEST(Tree, EmptyFolderAndRootThatCannotBeListed) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "empty");
  auto c = collect(tmp.path() / "empty", 4);
  EXPECT_TRUE(c.root.children.empty());
  EXPECT_EQ(dump_compact(tree_node_to_value(c.root)), R"({"name":"empty","kind":"dir","path":"","children":[]})");

  std::vector<std::string> lines;
  // A root that cannot be listed fails the whole call, whereas a folder further down is only
  // reported and shown empty.
  auto gone = collect_workspace_tree(test::workspace_at(tmp.path() / "gone"), 4, quiet_options(&lines));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().plain(), "failed to list " + (tmp.path() / "gone").string());
  EXPECT_EQ(gone.error().causes().size(), 1u);
  write_file(tmp.path() / "file", "x");
  EXPECT_FALSE(collect_workspace_tree(test::workspace_at(tmp.path() / "file"), 4, quiet_options(&lines)));

  // A drive-root-like path without a final name shows the label.
  config::WorkspaceConfig root = test::workspace_at("/", "whole disk");
  auto top = collect_workspace_tree(root, 0, quiet_options(&lines));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "whole disk");
}

TEST(Tree, SortsByBytesAndCapsAt200) {
  TempDir tmp;
  // With the four names below there are 254 entries, which is over the cap.
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    write_file(tmp.path() / name, "");
  }
  for (std::string n : {"Zeta", "alpha", "B", "a"}) write_file(tmp.path() / n, "");
  auto c = collect(tmp.path(), 1);
  ASSERT_EQ(c.root.children.size(), 200u);
  EXPECT_EQ(c.root.children[0].name, "B");
  EXPECT_EQ(c.root.children[1].name, "Zeta");
  EXPECT_EQ(c.root.children[2].name, "a");
  EXPECT_EQ(c.root.children[3].name, "alpha");
  // Upper case sorts before lower case by byte value. Four names come before "f000" at index 4, so
  // index 199 holds "f195". That also shows that sorting comes before the cut, since cutting first
  // could lose any name.
  EXPECT_EQ(c.root.children[199].name, "f195");
}

TEST(Tree, HiddenEntriesListedArtefactsSensitiveFilesAndLinksLeftOut) {
  TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  // Version control data, dependency and build folders (also as "target-debug" and "Build") and
  // sensitive files are to be left out. Other dot names stay, and "keys/" is still shown although
  // its only file is dropped.
  for (std::string f : {".github/workflows/ci.yml", ".editorconfig", ".git/config", "node_modules/x/i.js",
                        "target-debug/a.o", ".env.local", "keys/id.KEY", "Build/out.o", "src/app.ts"})
    write_file(ws / f, "");
  write_file(tmp.path() / "outside/secret.txt", "");
  std::error_code ec;  // Wine makes no links
  fs::create_directory_symlink(tmp.path() / "outside", ws / "linked-dir", ec);
  fs::create_symlink(ws / "src/app.ts", ws / "linked-file", ec);
  auto c = collect(ws, 8);
  EXPECT_EQ(paths(c.root), (std::vector<std::string>{".editorconfig", ".github/", ".github/workflows/",
                                                     ".github/workflows/ci.yml", "keys/", "src/", "src/app.ts"}));
  // Entries left out by rule are not failures, so they produce no line.
  EXPECT_TRUE(c.skipped.empty());
}

// A folder swapped for a link between its parent's listing and its own is
// not followed, nor is a folder below one so swapped.
TEST(Tree, AFolderSwappedForALinkDuringTheWalkShowsNothingFromOutside) {
  TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  write_file(ws / "a/b/mine.txt", "");
  write_file(ws / "c/mine.txt", "");
  write_file(tmp.path() / "outside/b/secret.txt", "");
  write_file(tmp.path() / "outside/secret.txt", "");
  std::error_code ec;
  // Makes a trial link first, because the swaps below throw if the system refuses one. The link
  // itself is then looked up, as success can be claimed without a link being made.
  fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "probe", ec);
  auto made = platform::file_info(tmp.path() / "probe", false);
  if (ec || !made || !*made) GTEST_SKIP() << "this system made no symbolic link";  // Wine

  // Moves the real folder aside and puts a link to the outside folder under its old name.
  auto swap = [&](const fs::path& folder) {
    fs::rename(folder, folder.string() + "-moved");
    fs::create_directory_symlink(tmp.path() / "outside", folder);
  };
  Collected c;
  TreeOptions options = quiet_options(&c.skipped);
  // One thread fixes the order of the listings, and with it the moment of each swap.
  options.threads = 1;
  // Runs just before a folder is listed, when its parent has already recorded it. For "c" the
  // folder itself is swapped; for "a/b" it is the parent "a", so that "a/b" now leads to
  // "outside/b".
  options.before_listing = [&](const std::string& dir) {
    const fs::path at = path_from_utf8(dir);
    if (at == ws / "c") swap(ws / "c");
    if (at == ws / "a" / "b") swap(ws / "a");
  };
  auto r = collect_workspace_tree(test::workspace_at(ws), 8, options);
  ASSERT_TRUE(r) << r.error().full();
  // The folders remain because they were recorded while still real, but they are empty: neither
  // "secret.txt" appears. Their own "mine.txt" is gone as well, since it moved away with the
  // folder.
  EXPECT_EQ(paths(*r), (std::vector<std::string>{"a/", "a/b/", "c/"}));
  ASSERT_EQ(c.skipped.size(), 2u);
  EXPECT_EQ(c.skipped[0], "workspace tree skipped entry: " + path_text(ws / "a" / "b") + ": path escapes authorized workspace");
  EXPECT_TRUE(c.skipped[1].starts_with("workspace tree skipped entry: " + path_text(ws / "c") + ": ")) << c.skipped[1];
}

// Windows' hidden and system attributes hide nothing from the walk.
TEST(Tree, HiddenAttributeHidesNothing) {
  if (platform::platform_name() != "windows") GTEST_SKIP() << "Windows only: Linux has no hidden attribute";
  TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  write_file(ws / "hidden-folder/inside.txt", "");
  write_file(ws / "hidden.txt", "");
  write_file(ws / "system.txt", "");
  const char* root = std::getenv("SystemRoot");
  ASSERT_NE(root, nullptr);
  // Named by its full path, so that the lookup does not depend on PATH.
  const std::string attrib = std::string(root) + "\\system32\\attrib.exe";
  for (const auto& [flag, name] : {std::pair{"+h", "hidden-folder"}, {"+h", "hidden.txt"}, {"+s", "system.txt"}}) {
    platform::SpawnOptions spawn;
    spawn.argv = {attrib, flag, path_text(ws / name)};
    auto run = platform::run_captured(std::move(spawn), platform::CaptureOptions{});
    ASSERT_TRUE(run && run->status.success()) << name;
  }
  auto c = collect(ws, 8);
  EXPECT_EQ(paths(c.root), (std::vector<std::string>{"hidden-folder/", "hidden-folder/inside.txt", "hidden.txt",
                                                     "system.txt"}));
}

TEST(Tree, GitignoreCountsOnlyInsideAWorkTreeAndIgnoreFilesAlways) {
  TC_SKIP_WITHOUT_GIT();
  TempDir tmp;
  fs::path plain = tmp.path() / "plain";
  write_file(plain / ".gitignore", "*.log\n");
  write_file(plain / "a.log", "");
  write_file(plain / "keep.txt", "");
  // The folder is no repository, so its ".gitignore" has no effect; the same rule in ".ignore"
  // works at once.
  EXPECT_TRUE(listed(collect(plain, 4).root, "a.log"));
  write_file(plain / ".ignore", "*.log\n");
  EXPECT_FALSE(listed(collect(plain, 4).root, "a.log"));

  fs::path repo = tmp.path() / "repo";
  test::init_repo(repo);
  // "*.log" drops "a.log", and the later "!important.log" brings that one back. "/top.txt" is tied
  // to the repository's root, so "sub/top.txt" stays. The nearer file in "sub" restores
  // "sub/a.log" but not "sub/b.log".
  write_file(repo / ".gitignore", "*.log\nvendor/\n!important.log\n/top.txt\n");
  write_file(repo / "a.log", "");
  write_file(repo / "important.log", "");
  write_file(repo / "vendor/lib/x.c", "");
  write_file(repo / "top.txt", "");
  write_file(repo / "sub/top.txt", "");
  write_file(repo / "sub/.gitignore", "!a.log\n");
  write_file(repo / "sub/a.log", "");
  write_file(repo / "sub/b.log", "");
  auto c = collect(repo, 4);
  EXPECT_EQ(paths(c.root), (std::vector<std::string>{".gitignore", "important.log", "sub/", "sub/.gitignore",
                                                     "sub/a.log", "sub/top.txt"}));

  // ".ignore" outranks ".gitignore" even when it sits higher up.
  write_file(repo / ".ignore", "!sub/b.log\n");
  EXPECT_TRUE(listed(collect(repo, 4).root, "sub/b.log"));
}

TEST(Tree, RulesOfFoldersAboveTheRootExcludeFileAndGlobalFile) {
  TC_SKIP_WITHOUT_GIT();
  TempDir tmp;
  fs::path repo = tmp.path() / "repo";
  test::init_repo(repo);
  write_file(repo / ".gitignore", "generated/\n");
  write_file(repo / ".git/info/exclude", "*.local\n");
  write_file(tmp.path() / "global-ignore", "*.swp\n");
  write_file(tmp.path() / ".ignore", "*.bak\n");  // above the repository: ".ignore" still counts
  // The workspace is a subfolder of the repository, so every rule used here comes from above it or
  // from the global file.
  fs::path ws = repo / "app";
  // Each of the first four files is caught by a different source: the repository's ".gitignore",
  // its info/exclude, the global file and the ".ignore" above the repository. Only "main.c"
  // matches none.
  for (std::string f : {"generated/a.js", "conf.local", "x.swp", "y.bak", "main.c"}) write_file(ws / f, "");
  auto c = collect(ws, 4, tmp.path() / "global-ignore");
  EXPECT_EQ(paths(c.root), (std::vector<std::string>{"main.c"}));

  // A ".gitignore" above a nested repository does not reach into it.
  fs::path nested = ws / "nested";
  // The nested repository starts its own set of ".gitignore" rules, so "generated/" from the outer
  // one no longer applies.
  test::init_repo(nested);
  write_file(nested / "generated/b.js", "");
  EXPECT_TRUE(listed(collect(ws, 4, tmp.path() / "global-ignore").root, "nested/generated/b.js"));

  // Worktree-style ".git" files lead to the repository's own info/exclude.
  fs::path linked = tmp.path() / "linked";
  // Here ".git" is a file pointing elsewhere. "x.local" can only be dropped by following it to the
  // exclude file written above.
  write_file(linked / ".git", "gitdir: " + (repo / ".git").string() + "\n");
  write_file(linked / "x.local", "");
  write_file(linked / "y.txt", "");
  EXPECT_EQ(paths(collect(linked, 2).root), (std::vector<std::string>{"y.txt"}));
}

TEST(Tree, BrokenIgnoreFilesAboveTheRootAreReportedInsideIgnored) {
  TempDir tmp;
  fs::create_directories(tmp.path() / ".ignore");  // a folder where a file should be
  fs::path ws = tmp.path() / "ws";
  // Inside the workspace a folder named ".gitignore" is listed like any other folder, and the
  // attempt to use it as a rule file goes unreported.
  fs::create_directories(ws / ".gitignore");
  write_file(ws / "a.txt", "");
  auto c = collect(ws, 2);
  EXPECT_EQ(paths(c.root), (std::vector<std::string>{".gitignore/", "a.txt"}));
  ASSERT_EQ(c.skipped.size(), 1u);
  const std::string ignore_file =
      test::stored_path_text(tmp.path()) + static_cast<char>(fs::path::preferred_separator) + ".ignore";
  EXPECT_TRUE(c.skipped[0].starts_with("workspace tree skipped entry: " + ignore_file)) << c.skipped[0];
}

TEST(Tree, UnreadableFolderIsListedEmptyAndReported) {
  if (!test::permissions_bind()) GTEST_SKIP() << "permissions do not bind root, nor anyone under Wine";
  TempDir tmp;
  write_file(tmp.path() / "locked/x.txt", "");
  write_file(tmp.path() / "open.txt", "");
  // The parent can still list the folder's name, but its contents cannot be read. It therefore
  // appears empty, with one line to say why.
  fs::permissions(tmp.path() / "locked", fs::perms::none);
  auto c = collect(tmp.path(), 4);
  EXPECT_EQ(paths(c.root), (std::vector<std::string>{"locked/", "open.txt"}));
  ASSERT_EQ(c.skipped.size(), 1u);
  EXPECT_TRUE(c.skipped[0].starts_with("workspace tree skipped entry: ")) << c.skipped[0];
}

// Folders are listed on several threads; the tree and the order of the
// skipped-entry lines are those of a walk on one thread, whatever the shape.
TEST(Tree, ListingOnSeveralThreadsGivesTheOneThreadTree) {
  TC_SKIP_WITHOUT_GIT();
  TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  test::init_repo(ws);
  write_file(ws / ".gitignore", "*.tmp\n");
  // Makes 7 x 7 x 5 = 245 innermost folders, enough for several threads to be busy at once, each
  // with a file that the root rule ignores and one that it does not.
  for (int a = 0; a < 7; ++a)
    for (int b = 0; b < 7; ++b)
      for (int c = 0; c < 5; ++c) {
        fs::path dir = ws / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c));
        write_file(dir / "x.tmp", "");
        write_file(dir / ("f" + std::to_string(c) + ".txt"), "");
      }
  // The next lines vary the rules by branch, so a thread using the rules of the wrong parent gives
  // a different tree: "a2" restores "x.tmp" and drops its "b3", "a4/b1" hides text files, and
  // "a5/b5" is a repository of its own.
  write_file(ws / "a2/.gitignore", "!x.tmp\nb3/\n");
  write_file(ws / "a4/b1/.ignore", "*.txt\n");
  test::init_repo(ws / "a5/b5");  // the outer .gitignore stops at a nested repository
  write_file(ws / "a5/b5/.git/info/exclude", "c1/\n");
  // A name that is not valid UTF-8 is expected in the tree with U+FFFD in place of the bad byte.
  write_file(ws / "a6/b0/c0/bad\xFF.txt", "");
  const bool locks_bind = test::permissions_bind();
  // Three unreadable folders in separate branches and at two depths, so that the order of their
  // report lines has something to prove.
  for (const char* locked : {"a1/b6", "a3/b0/c2", "a6/b6/c4"}) fs::permissions(ws / locked, fs::perms::none);

  // The walk on one thread is the reference. The checks after it make sure that the reference is
  // itself right before the others are compared with it.
  std::vector<std::string> one_lines;
  TreeOptions one = quiet_options(&one_lines);
  one.threads = 1;
  auto expected = collect_workspace_tree(test::workspace_at(ws), 8, one);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(listed(*expected, "a2/b0/c0/x.tmp"));
  EXPECT_FALSE(listed(*expected, "a2/b3/"));
  EXPECT_FALSE(listed(*expected, "a1/b0/c0/x.tmp"));
  EXPECT_FALSE(listed(*expected, "a4/b1/c1/f1.txt"));
  EXPECT_TRUE(listed(*expected, "a4/b2/c1/f1.txt"));
  EXPECT_TRUE(listed(*expected, "a5/b5/c0/x.tmp"));
  EXPECT_FALSE(listed(*expected, "a5/b5/c1/"));
  EXPECT_TRUE(listed(*expected, "a6/b0/c0/bad\xEF\xBF\xBD.txt"));
  // Where permissions do not bind, the locked folders are simply read and no line is expected.
  EXPECT_EQ(one_lines.size(), locks_bind ? 3u : 0u);

  for (unsigned threads : {2u, 4u, 16u}) {
    // Each thread count runs three times, because the timing between threads can differ from run
    // to run.
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> lines;
      TreeOptions many = quiet_options(&lines);
      many.threads = threads;
      auto got = collect_workspace_tree(test::workspace_at(ws), 8, many);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == *expected) << threads << " threads";
      EXPECT_EQ(lines, one_lines) << threads << " threads";
    }
  }
  // Gives the rights back so that the temporary folder can be emptied when the test ends.
  for (const char* locked : {"a1/b6", "a3/b0/c2", "a6/b6/c4"}) fs::permissions(ws / locked, fs::perms::owner_all);
}

// The streamed text is the pretty dump of the value, byte for byte, for names
// the serializer escapes or checks, and however the pieces are cut.
TEST(Tree, StreamedJsonIsThePrettyDumpOfTheValue) {
  // Holds characters JSON must escape, control bytes, characters of two to four bytes, an invalid
  // byte, an empty name and a name that itself looks like JSON.
  const std::vector<std::string> names = {
      "plain.txt", "quote\"d", "back\\slash", "tab\there", "nl\nline", "ctl\x01\x1f\x7f",
      "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "bad\xFFutf8", "slash/in/name", "", "{\"json\": [1]}"};
  TreeNode root{"r\xC3\xB6\"t", "dir", "", {}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    TreeNode dir{names[i], "dir", "d/" + names[i], {}};
    dir.children.push_back(TreeNode{names[(i + 1) % names.size()], "file", names[i] + "/f", {}});
    // Every third folder also gets an empty one, so single children, siblings with commas between
    // them and empty lists all occur.
    if (i % 3 == 0) dir.children.push_back(TreeNode{"empty", "dir", "e", {}});
    root.children.push_back(std::move(dir));
  }
  root.children.push_back(TreeNode{"leaf", "file", "leaf", {}});
  const std::string expected = dump_pretty(tree_node_to_value(root));
  EXPECT_EQ(serialize_tree_node(root), expected);
  EXPECT_EQ(serialize_tree_node_compact(root), dump_compact(tree_node_to_value(root)));
  EXPECT_EQ(serialize_tree_node(TreeNode{"solo", "dir", "", {}}), dump_pretty(tree_node_to_value({"solo", "dir", "", {}})));
  // The sizes run from cutting at nearly every chance to 1 MiB, and the joined text has to be the
  // same for each.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
    std::string streamed;
    std::size_t pieces = 0;
    auto sink = [&](std::string_view piece) {
      streamed += piece;
      ++pieces;
    };
    write_tree_node_json(root, sink, chunk);
    EXPECT_EQ(streamed, expected) << "chunk " << chunk;
    if (chunk == 1) {
      // With the smallest chunk there must be more pieces than the root has children, which a
      // writer that hands over everything at once would fail.
      EXPECT_GT(pieces, root.children.size());
    }
  }
}

TEST(Tree, InsertTreePathKeepsExistingKindsAndJoinsWithSlash) {
  TreeNode root{"r", "dir", "", {}};
  // One working stack is shared by all the calls. Each has to leave it empty, or parts of one path
  // would leak into the next.
  std::vector<std::string> stack;
  // The flag says whether the last part is a folder. Parts before it are created as folders, so
  // "parent" becomes one while "child" is a file.
  insert_tree_path(root, {"parent", "child"}, false, stack);
  insert_tree_path(root, {"parent"}, false, stack);  // already a folder: stays one
  insert_tree_path(root, {"a"}, false, stack);
  insert_tree_path(root, {"a", "b"}, true, stack);  // "a" is a file: its kind is kept
  // An empty path names no node, so it must add nothing: the root still has two children below.
  insert_tree_path(root, {}, true, stack);
  EXPECT_TRUE(stack.empty());
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].kind, "dir");
  EXPECT_EQ(root.children[0].children[0].path, "parent/child");
  EXPECT_EQ(root.children[0].children[0].kind, "file");
  EXPECT_EQ(root.children[1].kind, "file");
  EXPECT_EQ(root.children[1].children[0].path, "a/b");

  TreeNode wide{"w", "dir", "", {}};
  // Filled backwards from "n204" to "n0", so "n0" stands last and would be lost if the cut to 200
  // came before the sort.
  for (int i = 205; i-- > 0;) wide.children.push_back(TreeNode{"n" + std::to_string(i), "file", "", {}});
  sort_and_cap_tree(wide);
  EXPECT_EQ(wide.children.size(), 200u);
  EXPECT_EQ(wide.children.front().name, "n0");
}

TEST(TreeRequest, DepthClampsAndRequestErrors) {
  struct Case { Json request; std::uint64_t depth; };
  // Integers are forced into 1 to 8, so 0 gives 1 and 9 gives 8. Anything that is not a
  // non-negative integer gives the default 4, including 1e1, which JSON parses as a floating
  // number although it equals ten.
  const Case cases[] = {
      {Json::parse(R"({"max_depth":0})"), 1},     {Json::parse(R"({"max_depth":9})"), 8},
      {Json::parse(R"({"max_depth":1000})"), 8},  {Json::parse(R"({"max_depth":3})"), 3},
      {Json::parse(R"({})"), 4},                  {Json::parse(R"({"max_depth":-1})"), 4},
      {Json::parse(R"({"max_depth":2.5})"), 4},   {Json::parse(R"({"max_depth":"3"})"), 4},
      {Json::parse(R"({"max_depth":1e1})"), 4},   {Json::parse(R"({"max_depth":null})"), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_request_depth(c.request), c.depth) << c.request.dump();

  TempDir tmp;
  write_file(tmp.path() / "ws/a/b/c/d/e/f/g/h/i/j.txt", "");
  // The second folder is never created, so finding its entry works but listing it fails, which the
  // last check relies on.
  std::vector<config::WorkspaceConfig> list = {test::workspace_at(tmp.path() / "ws", "first", "sha256:one"),
                                       test::workspace_at(tmp.path() / "other", "sha256:one-label", "sha256:two")};
  auto missing = workspace_tree_outcome(list, Json::parse(R"({"workspace_fingerprint":5})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "workspace.tree missing workspace_fingerprint");
  auto unknown = workspace_tree_outcome(list, Json::parse(R"({"workspace_fingerprint":"nope"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full(), "workspace not found: nope");
  // The key is named for the fingerprint, but an entry's label is accepted there too.
  auto by_label = workspace_tree_outcome(list, Json::parse(R"({"workspace_fingerprint":"first","max_depth":100})"));
  ASSERT_TRUE(by_label) << by_label.error().full();
  EXPECT_EQ(by_label->at("tree").at("name"), "ws");
  // Clamped to 8 levels: "a/b/c/d/e/f/g/h" is the deepest node.
  const Json* node = &by_label->at("tree");
  int levels = 0;
  // Follows the first child down to a node without children. Every folder here has a single entry,
  // so this is the one path there is; "i" would be level nine.
  while (!node->at("children").empty()) {
    node = &node->at("children")[0];
    ++levels;
  }
  EXPECT_EQ(levels, 8);
  EXPECT_EQ(node->at("path"), "a/b/c/d/e/f/g/h");
  auto not_listable = workspace_tree_outcome(list, Json::parse(R"({"workspace_fingerprint":"sha256:two"})"));
  ASSERT_FALSE(not_listable);
  EXPECT_TRUE(not_listable.error().full().starts_with("failed to list " + (tmp.path() / "other").string() + ": "));
}

}  // namespace
}  // namespace tc::workspace
