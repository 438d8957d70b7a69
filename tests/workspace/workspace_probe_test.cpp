#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/crypto.h"
#include "common/json.h"
#include "platform/host.h"
#include "support/scoped_env.h"
#include "support/workspace_helpers.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::string sha(const std::string& s) { return "sha256:" + sha256_hex(s); }

TEST(Probe, PlainFolderIdentityAndSpellings) {
  TempDir tmp;
  fs::path dir = tmp.path() / "my-folder";
  fs::create_directory(dir);
  auto a = probe_workspace(dir.string(), std::nullopt);
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_EQ(a->path, test::stored_path_text(dir));
  EXPECT_EQ(a->label, "my-folder");
  EXPECT_EQ(a->fingerprint, sha(test::stored_path_text(dir)));
  EXPECT_FALSE(a->is_git_repo);
  EXPECT_FALSE(a->repo_name || a->repo_remote_url || a->repo_branch);

  std::vector<std::string> spellings = {dir.string() + "/"};
  // Windows has no relative path to another drive.
  const fs::path up = fs::relative(dir / "." / "..", fs::current_path());
  if (!up.empty()) spellings.push_back((up / "my-folder").string());
  else EXPECT_EQ(platform::platform_name(), "windows");
  // Wine reports a link made and makes none.
  std::error_code ec;
  fs::create_symlink(dir, tmp.path() / "alias", ec);
  if (!ec && fs::is_symlink(tmp.path() / "alias")) spellings.push_back((tmp.path() / "alias").string());
  else EXPECT_EQ(platform::platform_name(), "windows");
  for (const std::string& spelling : spellings) {
    auto b = probe_workspace(spelling, std::string("   "));
    ASSERT_TRUE(b) << spelling;
    EXPECT_EQ(b->fingerprint, a->fingerprint) << spelling;
    EXPECT_EQ(b->label, "my-folder") << spelling;  // a blank label is ignored
  }
  EXPECT_EQ(probe_workspace(dir.string(), std::string(" Demo "))->label, " Demo ");
  EXPECT_EQ(probe_workspace("/", std::nullopt)->label, "workspace");
}

TEST(Probe, GitFactsRemoteNameAndCredentials) {
  TC_SKIP_WITHOUT_GIT();
  TempDir tmp;
  fs::path repo = tmp.path() / "checkout";
  test::init_repo(repo);
  auto fresh = probe_workspace(repo.string(), std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->is_git_repo);
  EXPECT_FALSE(fresh->repo_remote_url);
  EXPECT_FALSE(fresh->repo_branch);  // no commit yet: HEAD names nothing
  EXPECT_EQ(fresh->label, "checkout");
  EXPECT_EQ(fresh->fingerprint, sha(test::stored_path_text(repo)));

  write_file(repo / "a.txt", "a");
  test::commit_all(repo);
  const std::string url = "https://alice:s3cret@example.com/team/app.git";
  test::git(repo, {"remote", "add", "origin", url});
  auto probed = probe_workspace(repo.string(), std::nullopt);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->repo_branch, "main");
  EXPECT_EQ(probed->repo_name, "app");
  EXPECT_EQ(probed->label, "app");
  EXPECT_EQ(probed->repo_remote_url, "https://<redacted>@example.com/team/app.git");
  EXPECT_EQ(probed->fingerprint, sha(test::stored_path_text(repo) + std::string(1, '\0') + url));

  // A subfolder of the work tree is a work tree too.
  fs::create_directory(repo / "sub");
  EXPECT_TRUE(probe_workspace((repo / "sub").string(), std::nullopt)->is_git_repo);

  // Re-pointing the remote changes the identity.
  test::git(repo, {"remote", "set-url", "origin", "git@example.com:team/app.git"});
  auto moved = probe_workspace(repo.string(), std::nullopt);
  EXPECT_NE(moved->fingerprint, probed->fingerprint);
  EXPECT_EQ(moved->repo_name, "app");
  test::git(repo, {"remote", "set-url", "origin", "https://example.com/team/"});
  auto slash = probe_workspace(repo.string(), std::nullopt);
  EXPECT_EQ(slash->repo_name, "");
  EXPECT_EQ(slash->label, "");
}

TEST(Probe, RepoNameFromRemote) {
  struct Case { const char* url; const char* name; };
  const Case cases[] = {{"git@host:team/app.git", "app"}, {"https://h/team/app", "app"}, {"plain", "plain"},
                        {"https://h/x/", ""},             {"host:", ""},                {"a/b.GIT", "b.GIT"},
                        {"a/b.git.git", "b.git"}};
  for (const auto& c : cases) EXPECT_EQ(repo_name_from_remote(c.url), c.name) << c.url;
}

TEST(Probe, FailuresNameThePath) {
  TempDir tmp;
  auto missing = probe_workspace((tmp.path() / "nope").string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().plain(), "workspace path does not exist: " + (tmp.path() / "nope").string());
  EXPECT_EQ(missing.error().causes().size(), 1u);
  EXPECT_EQ(probe_workspace("", std::nullopt).error().plain(), "workspace path does not exist: ");

  write_file(tmp.path() / "file.txt", "x");
  EXPECT_EQ(probe_workspace((tmp.path() / "file.txt").string(), std::nullopt).error().full(),
            "workspace path is not a directory: " + test::stored_path_text(tmp.path() / "file.txt"));
  std::error_code ec;
  fs::create_symlink(tmp.path() / "file.txt", tmp.path() / "file-link", ec);
  if (fs::is_symlink(tmp.path() / "file-link"))  // not under Wine
    EXPECT_EQ(probe_workspace((tmp.path() / "file-link").string(), std::nullopt).error().full(),
              "workspace path is not a directory: " + test::stored_path_text(tmp.path() / "file.txt"));
  else
    EXPECT_EQ(platform::platform_name(), "windows");

  // The read-only attribute on Windows: ProbeWin32.
  if (platform::platform_name() == "windows") return;
  fs::path ro = tmp.path() / "ro";
  write_file(ro / "inside.txt", "x");
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read);
  EXPECT_EQ(probe_workspace(ro.string(), std::nullopt).error().full(),
            "workspace path is read-only: " + test::stored_path_text(ro));
  fs::permissions(ro, fs::perms::owner_all);
  EXPECT_TRUE(probe_workspace(ro.string(), std::nullopt));
}

TEST(Probe, CheckWorkspaceRoot) {
  TempDir tmp;
  write_file(tmp.path() / "f", "x");
  EXPECT_TRUE(check_workspace_root(test::workspace_at(tmp.path(), "ok")));
  EXPECT_EQ(check_workspace_root(test::workspace_at(tmp.path() / "gone", "old")).error().full(),
            "workspace 'old' is no longer available on this device. Reconnect or update the local directory path.");
  EXPECT_EQ(check_workspace_root(test::workspace_at(tmp.path() / "f", "file")).error().full(),
            "workspace 'file' points to a file, not a directory. Reconnect or update the local directory path.");
}

TEST(ProbeRecord, KeysOrderRedactionAndFailedForm) {
  config::WorkspaceConfig ws;
  ws.label = "app";
  ws.fingerprint = "sha256:x";
  ws.repo_remote_url = "https://bob:pw@example.com/app.git";  // stored before redaction existed
  ws.repo_branch = "main";
  ws.is_git_repo = true;
  auto probe = workspace_probe_from_config(ws, true, std::nullopt);
  EXPECT_EQ(dump_compact(workspace_probe_to_value(probe)),
            R"({"ok":true,"label":"app","fingerprint":"sha256:x","repo_name":null,)"
            R"("repo_remote_url":"https://<redacted>@example.com/app.git","repo_branch":"main",)"
            R"("is_git_repo":true,"readable":true,"writable":true,"reason":null})");
  EXPECT_EQ(serialize_workspace_probe(probe), dump_pretty(workspace_probe_to_value(probe)));
  EXPECT_EQ(dump_compact(workspace_probe_to_value(failed_workspace_probe("boom"))),
            R"({"ok":false,"label":"","fingerprint":"","repo_name":null,"repo_remote_url":null,)"
            R"("repo_branch":null,"is_git_repo":false,"readable":false,"writable":false,"reason":"boom"})");
  auto listed = list_workspace_probes({ws, ws});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[1].ok);
  EXPECT_EQ(listed[1].repo_remote_url, "https://<redacted>@example.com/app.git");
}

TEST(GitRunners, FailuresAndMissingGit) {
  TC_SKIP_WITHOUT_GIT();
  TempDir tmp;
  test::init_repo(tmp.path());
  EXPECT_EQ(run_git(tmp.path(), {"rev-parse", "--is-inside-work-tree"}), "true");
  EXPECT_EQ(run_git(tmp.path(), {"config", "--get", "remote.origin.url"}), std::nullopt);
  auto bad = run_git_checked(tmp.path(), {"rev-parse", "--verify", "nothing-here"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().full().starts_with("git rev-parse --verify nothing-here failed: fatal:")) << bad.error().full();
  auto untrimmed = run_git_checked(tmp.path(), {"rev-parse", "--is-inside-work-tree"});
  EXPECT_EQ(untrimmed->text, "true\n");
  EXPECT_FALSE(untrimmed->cut);
  auto limited = run_git_checked(tmp.path(), {"rev-parse", "--is-inside-work-tree"}, 3);
  EXPECT_EQ(limited->text, "tru");
  EXPECT_TRUE(limited->cut);

  auto env = std::make_unique<test::ScopedEnv>(std::map<std::string, std::optional<std::string>>{
      {"PATH", (tmp.path() / "no-bin").string()}});
  auto no_git = run_git_checked(tmp.path(), {"status"});
  auto quiet = run_git(tmp.path(), {"status"});
  auto probed = probe_workspace(tmp.path().string(), std::nullopt);
  env.reset();
  ASSERT_FALSE(no_git);
  EXPECT_EQ(no_git.error().plain(), "failed to run git status");
  EXPECT_FALSE(quiet);
  ASSERT_TRUE(probed);
  EXPECT_FALSE(probed->is_git_repo);  // without git the folder counts as outside any work tree
}

}  // namespace
}  // namespace tc::workspace
