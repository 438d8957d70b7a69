#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "workspace/git.h"
#include "support/workspace_helpers.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(GitStatusParse, LinesBranchAndHiddenArtefacts) {
  auto s = parse_git_status(
      "## main...origin/main [ahead 1]\r\n M src/a.rs\n?? node_modules/x.js\nR  old.txt -> new.txt\n"
      "xy\n ab\n M Target-Release/bin\n## HEAD (no branch)\n");
  EXPECT_EQ(s.branch, "HEAD (no branch)");
  EXPECT_EQ(s.changed_files, (std::vector<std::string>{"src/a.rs", "old.txt -> new.txt"}));
  EXPECT_EQ(s.kept_lines, (std::vector<std::string>{"## main...origin/main [ahead 1]", " M src/a.rs",
                                                    "R  old.txt -> new.txt", "## HEAD (no branch)"}));
  EXPECT_EQ(parse_git_status("## main...origin/main [ahead 1]\n").branch, "main");
  EXPECT_FALSE(parse_git_status("").branch);
  // Output cut at its limit: the line it ends in is no file name.
  auto cut = parse_git_status("## main\n M src/a.rs\n M src/b.r", true);
  EXPECT_EQ(cut.changed_files, std::vector<std::string>{"src/a.rs"});
  EXPECT_EQ(cut.kept_lines, (std::vector<std::string>{"## main", " M src/a.rs"}));
  EXPECT_TRUE(parse_git_status("## mai", true).kept_lines.empty());
}

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_SKIP_WITHOUT_GIT();
    test::init_repo(repo);
    for (std::string f : {"a.txt", "node_modules/x.js", "target-release/y", "dist/z", ".turbo/t", ".env",
                          "config/.env.local", "config/app.ini", "certs/Server.PEM", "uni.txt"})
      write_file(repo / f, "one\n");
    test::commit_all(repo);
    test::git(repo, {"remote", "add", "origin", "https://alice:s3cret@example.com/team/app.git"});
  }
  Json ask(const std::string& type, Json extra = Json::object()) {
    Json r = {{"type", type}, {"workspace_fingerprint", "sha256:repo"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    auto out = type == "git.status" ? git_status_outcome(list, r) : git_diff_outcome(list, r);
    EXPECT_TRUE(out) << out.error().full();
    return out ? *out : Json();
  }
  TempDir tmp;
  fs::path repo = tmp.path() / "repo";
  std::vector<config::WorkspaceConfig> list{test::workspace_at(repo, "repo", "sha256:repo"),
                                    test::workspace_at(tmp.path(), "plain", "sha256:plain")};
};

TEST_F(GitTest, StatusHidesArtefactsAndReportsBranch) {
  EXPECT_EQ(dump_compact(ask("git.status")),
            R"({"is_git_repo":true,"message":null,"status":"## main","branch":"main","dirty":false,)"
            R"("changed_files":[],"hidden_runtime_artifacts":true})");
  write_file(repo / "dist/z", "two\n");
  EXPECT_EQ(ask("git.status")["dirty"], false);
  for (std::string f : {"node_modules/x.js", "target-release/y", ".turbo/t", "a.txt"}) write_file(repo / f, "two\n");
  auto s = ask("git.status");
  EXPECT_EQ(s["status"], "## main\n M a.txt");
  EXPECT_EQ(s["changed_files"], Json::array({"a.txt"}));
  EXPECT_EQ(s["dirty"], true);
}

TEST_F(GitTest, DiffLeavesOutArtefactsAndCredentialFiles) {
  for (std::string f : {"node_modules/x.js", ".turbo/t", "a.txt", ".env", "config/.env.local", "config/app.ini",
                        "certs/Server.PEM"})
    write_file(repo / f, "changed-secret\n");
  auto whole = ask("git.diff");
  std::string diff = whole["diff"];
  EXPECT_NE(diff.find("a/a.txt"), std::string::npos);
  EXPECT_NE(diff.find("a/.turbo/t"), std::string::npos);  // the whole diff has no exclusion for it
  EXPECT_NE(diff.find("a/config/app.ini"), std::string::npos);
  for (std::string hidden : {"node_modules", ".env", "Server.PEM"}) EXPECT_EQ(diff.find(hidden), std::string::npos) << hidden;
  EXPECT_EQ(whole["path"], nullptr);
  EXPECT_EQ(whole["truncated"], false);

  auto folder = ask("git.diff", {{"path", "config"}});
  EXPECT_NE(folder["diff"].get<std::string>().find("app.ini"), std::string::npos);
  EXPECT_EQ(folder["diff"].get<std::string>().find(".env.local"), std::string::npos);
  EXPECT_EQ(folder["path"], "config");

  Json r = {{"workspace_fingerprint", "repo"}, {"path", "config/.ENV.local"}};
  auto refused = git_diff_outcome(list, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "blocked sensitive file: config/.ENV.local");

  auto artefact = ask("git.diff", {{"path", "node_modules/x.js"}});
  EXPECT_EQ(artefact["diff"], "");
  EXPECT_EQ(artefact["truncated"], false);
  // The path is a literal pathspec: no wildcard expansion.
  EXPECT_EQ(ask("git.diff", {{"path", "*.txt"}})["diff"], "");
  EXPECT_EQ(ask("git.diff", {{"path", ""}})["path"], nullptr);
  EXPECT_NE(ask("git.diff", {{"path", "a.txt"}})["diff"].get<std::string>().find("+changed-secret"), std::string::npos);

  Json escape = {{"workspace_fingerprint", "sha256:repo"}, {"path", "../x"}};
  EXPECT_EQ(git_diff_outcome(list, escape).error().full(), "path must stay inside authorized workspace: ../x");
}

// A repository's own configuration may name programs; a diff runs none of them.
TEST_F(GitTest, DiffRunsNoProgramTheRepositoryNames) {
  fs::path marker = tmp.path() / "ran";
  fs::path program = tmp.path() / "prog.sh";
  write_file(program, "#!/bin/sh\necho ran >> '" + marker.string() + "'\ncat \"$1\"\n");
  fs::permissions(program, fs::perms::owner_all);
  write_file(repo / ".gitattributes", "*.t diff=tc\n");
  write_file(repo / "b.t", "one\n");
  test::commit_all(repo);
  for (const char* key : {"diff.tc.textconv", "diff.external", "core.fsmonitor"})
    test::git(repo, {"config", key, program.string()});
  write_file(repo / "b.t", "two\n");
  EXPECT_NE(ask("git.diff")["diff"].get<std::string>().find("+two"), std::string::npos);
  EXPECT_NE(ask("git.diff", {{"path", "b.t"}})["diff"].get<std::string>().find("+two"), std::string::npos);
  ask("git.status");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitTest, DiffIsCutAtACharacterBoundary) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "\xE2\x82\xAC";  // "€", three bytes
  write_file(repo / "uni.txt", text + "\n");
  for (Json max : {Json(10), Json(-5), Json(2.5), Json(1u << 30)}) {
    auto d = ask("git.diff", {{"max_bytes", max}});
    std::string diff = d["diff"];
    const std::size_t limit = max == Json(10) ? 1024 : max == Json(1u << 30) ? 524288 : 163840;
    EXPECT_LE(diff.size(), limit);
    EXPECT_EQ(d["truncated"], diff.size() < 6000) << max.dump();
  }
  auto small = ask("git.diff", {{"max_bytes", 10}});
  std::string cut = small["diff"];
  EXPECT_GT(cut.size(), 1000u);
  EXPECT_TRUE(is_valid_utf8(cut));
}

TEST_F(GitTest, ALargeDiffIsReadOnlyAsFarAsTheReplyNeedsWithTheSameBytes) {
  // Four-byte characters on lines of their own: most limits fall inside one.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + " \xF0\x9F\x98\x80\xF0\x9F\x98\x80\n";
  write_file(repo / "uni.txt", text);
  const std::string whole = to_valid_utf8(
      test::git(repo, {"-c", "core.quotepath=false", "diff", "--no-ext-diff", "--no-textconv", "--", "uni.txt"}));
  const std::uint64_t n = whole.size();
  ASSERT_GT(n, 200'000u);
  ASSERT_LT(n, kDiffMaxBytes);
  // Far short of the diff, every place in a line of it (so in every byte of
  // a character), and about its end, where the bytes read past the limit
  // decide whether it was cut.
  std::vector<std::uint64_t> limits = {n - 5, n - 4, n - 3, n - 1, n, n + 1};
  for (std::uint64_t max = 1024; max < 1044; ++max) limits.push_back(max);
  for (std::uint64_t max : limits) {
    for (Json extra : {Json{{"max_bytes", max}}, Json{{"max_bytes", max}, {"path", "uni.txt"}}}) {
      auto d = ask("git.diff", extra);
      auto [cut, truncated] = truncate_utf8(whole, max);
      EXPECT_EQ(d["diff"], cut) << extra.dump();
      EXPECT_EQ(d["truncated"], truncated) << extra.dump();
    }
  }
}

TEST_F(GitTest, OutsideAWorkTreeAndBadRequests) {
  Json r = {{"workspace_fingerprint", "plain"}, {"path", "../x"}};
  auto status = git_status_outcome(list, r);
  ASSERT_TRUE(status);
  EXPECT_EQ(dump_compact(*status), R"({"is_git_repo":false,"message":"当前目录无 Git 仓库信息","status":"",)"
                                   R"("branch":null,"dirty":false,"changed_files":[],"hidden_runtime_artifacts":true})");
  auto diff = git_diff_outcome(list, r);
  ASSERT_TRUE(diff);  // the path is not checked outside a work tree
  EXPECT_EQ(dump_compact(*diff),
            R"({"is_git_repo":false,"message":"当前目录无 Git 仓库信息","diff":"","truncated":false,"path":"../x"})");

  EXPECT_EQ(git_status_outcome(list, Json::object()).error().full(), "git.status missing workspace_fingerprint");
  EXPECT_EQ(git_diff_outcome(list, Json{{"workspace_fingerprint", 1}}).error().full(),
            "git.diff missing workspace_fingerprint");
  EXPECT_EQ(git_diff_outcome(list, Json{{"workspace_fingerprint", "x"}}).error().full(), "workspace not found: x");

  // A status that git refuses names its arguments and git's message.
  write_file(repo / ".git/index", "garbage");
  auto broken = git_status_outcome(list, Json{{"workspace_fingerprint", "repo"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().full().starts_with("git status --short --branch failed: ")) << broken.error().full();
}

}  // namespace
}  // namespace tc::workspace
