// git's side of git.status and git.diff on Windows, through the git stand-in
// (tests/support/programs/git.cpp): started in the workspace folder itself
// when its name is not ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/json.h"
#include "common/text.h"
#include "platform/files.h"
#include "support/harness.h"
#include "support/host.h"
#include "support/scoped_env.h"
#include "support/workspace_helpers.h"
#include "workspace/git.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;

struct GitRun {
  std::string cwd;
  std::vector<std::string> args;
};

// Starts with one blank record and opens another at every "end" line, so the last record is the
// unfinished one and is dropped. Two logged runs make three records, of which two are returned; an
// empty log gives an empty vector.
std::vector<GitRun> git_runs(const fs::path& log) {
  std::vector<GitRun> runs(1);
  for (const std::string& line : test::read_lines(log)) {
    // Both keys are four characters long, so substr(4) leaves the value whole, including any "="
    // inside it.
    if (line.starts_with("cwd=")) runs.back().cwd = line.substr(4);
    if (line.starts_with("arg=")) runs.back().args.push_back(line.substr(4));
    if (line == "end") runs.emplace_back();
  }
  runs.pop_back();
  return runs;
}

TEST(GitWin32, GitRunsInAWorkspaceWhoseNameIsNotAscii) {
  test::TempDir tmp;
  // "项目-Jürgen-𝄞"
  const fs::path dir = tmp.path() / path_from_utf8("\xE9\xA1\xB9\xE7\x9B\xAE-J\xC3\xBCrgen-\xF0\x9D\x84\x9E");
  fs::create_directories(dir);
  const fs::path log = tmp.path() / "git.log";
  // Absolute ("Z:\..."): a program is looked up in absolute PATH folders only.
  test::ScopedEnv env({{"PATH", test::path_with(fs::absolute(test::test_programs_dir()))},
                       {"TC_GIT_STANDIN_LOG", path_utf8(log)}});
  const std::vector<config::WorkspaceConfig> list{test::workspace_at(dir, "ws", "sha256:ws")};

  auto status = git_status_outcome(list, Json{{"type", "git.status"}, {"workspace_fingerprint", "sha256:ws"}});
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ((*status)["is_git_repo"], true) << dump_compact(*status);
  EXPECT_EQ((*status)["branch"], "main");
  // "文件.txt"
  const std::string file = "\xE6\x96\x87\xE4\xBB\xB6.txt";
  auto diff = git_diff_outcome(list, Json{{"type", "git.diff"}, {"workspace_fingerprint", "sha256:ws"}, {"path", file}});
  ASSERT_TRUE(diff) << diff.error().full();

  const auto runs = git_runs(log);
  // Also guards runs.back() below, which must not be called on an empty vector.
  ASSERT_GE(runs.size(), 3u);
  const auto folder = platform::canonical_path(dir);
  ASSERT_TRUE(folder);
  for (const GitRun& run : runs) {
    // Both folders go through canonical_path, so two spellings of one folder compare equal.
    auto cwd = platform::canonical_path(path_from_utf8(run.cwd));
    ASSERT_TRUE(cwd) << run.cwd;
    EXPECT_EQ(path_utf8(*cwd), path_utf8(*folder)) << "git ran elsewhere";
  }
  const auto& last = runs.back().args;
  // Git's ":(literal)" prefix makes it read wildcard characters in a name as plain text. Only the
  // last run is searched: the diff was asked for after the status.
  EXPECT_NE(std::find(last.begin(), last.end(), ":(literal)" + file), last.end()) << "the name did not reach git whole";
}

}  // namespace
}  // namespace tc::workspace
