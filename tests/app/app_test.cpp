/*
 * Checks how failures are printed and how the workspace commands behave when the connector runs
 * against a temporary home. The fixture adds the config path to each command line; the tests then
 * compare exit codes, output and the config file, so a command that writes when it should not is
 * caught. The last test adds a fake server to follow one sync that works and one that fails.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/fake_workbench.h"
#include "support/harness.h"

namespace tc {
using namespace tc::app;
namespace {

// Each context() call wraps the error, so the one added last is printed first and the innermost
// cause last. An error without a chain has no cause line.
TEST(FailureReport, OneLinePerLink) {
  EXPECT_EQ(format_failure_report(Error("connector is not paired")), "error: connector is not paired\n");
  Error chained = Error("innermost").context("middle").context("outer");
  EXPECT_EQ(format_failure_report(chained), "error: outer\n  caused by: middle\n  caused by: innermost\n");
}

// One entry has its optional fields set, with credentials in the remote; the other has null in
// their place. The folders need not exist, because listing does not open them.
const char* kTwoWorkspaces = R"({
  "server_url": null,
  "device_id": "dev-1",
  "device_label": null,
  "token": null,
  "workspaces": [
    {"label": "alpha", "path": "/src/alpha", "fingerprint": "fp-a", "repo_name": "alpha",
     "repo_remote_url": "https://bot:pw@git.example/alpha.git", "repo_branch": "main", "is_git_repo": true},
    {"label": "beta", "path": "/src/beta", "fingerprint": "fp-b", "repo_name": null,
     "repo_remote_url": null, "repo_branch": null, "is_git_repo": false}
  ]
})";

class WorkspaceCommands : public ::testing::Test {
 protected:
  test::RunResult run(std::vector<std::string> args) {
    // `--config` has to come before the subcommand; after it, the parser refuses it as unexpected.
    args.insert(args.begin(), {"--config", config.string()});
    return test::run_connector(home.path(), args);
  }
  test::TempDir home;
  // Built from `home`, so it must be declared after it: members are initialised in that order.
  std::filesystem::path config = home / "cfg" / "config.json";
};

TEST_F(WorkspaceCommands, ListAsTextAndJson) {
  test::write_file(config, kTwoWorkspaces);
  auto r = run({"workspace", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "fp-a alpha\nfp-b beta\n");
  EXPECT_EQ(r.err, "");

  r = run({"workspace", "list", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared as a whole, this fixes the key order, the indentation and the null fields. The
  // credentials are in the file but must not be in the output.
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"ok\": true,\n"
            "    \"label\": \"alpha\",\n"
            "    \"fingerprint\": \"fp-a\",\n"
            "    \"repo_name\": \"alpha\",\n"
            "    \"repo_remote_url\": \"https://<redacted>@git.example/alpha.git\",\n"
            "    \"repo_branch\": \"main\",\n"
            "    \"is_git_repo\": true,\n"
            "    \"readable\": true,\n"
            "    \"writable\": true,\n"
            "    \"reason\": null\n"
            "  },\n"
            "  {\n"
            "    \"ok\": true,\n"
            "    \"label\": \"beta\",\n"
            "    \"fingerprint\": \"fp-b\",\n"
            "    \"repo_name\": null,\n"
            "    \"repo_remote_url\": null,\n"
            "    \"repo_branch\": null,\n"
            "    \"is_git_repo\": false,\n"
            "    \"readable\": true,\n"
            "    \"writable\": true,\n"
            "    \"reason\": null\n"
            "  }\n"
            "]\n");
  // Listing never writes the file.
  EXPECT_EQ(test::read_file(config), kTwoWorkspaces);
}

// A missing config file counts as an empty one: exit 0, no text lines and an empty JSON list, and
// listing does not create it.
TEST_F(WorkspaceCommands, ListWithoutConfigFile) {
  auto r = run({"workspace", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = run({"workspace", "list", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_FALSE(std::filesystem::exists(config));
}

TEST_F(WorkspaceCommands, RemoveByFingerprintOnly) {
  test::write_file(config, kTwoWorkspaces);
  // A label is no fingerprint here; nothing is written.
  auto r = run({"workspace", "remove", "alpha"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: workspace not found: alpha\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test::read_file(config), kTwoWorkspaces);

  r = run({"workspace", "remove", "fp-a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "removed fp-a\n");
  // Searching the raw text is enough, as "fp-a" occurs only in the removed entry.
  EXPECT_EQ(test::read_file(config).find("fp-a"), std::string::npos);

  r = run({"workspace", "list"});
  EXPECT_EQ(r.out, "fp-b beta\n");
}

TEST_F(WorkspaceCommands, UnreadableConfigFailsBeforeTheCommand) {
  test::write_file(config, "{\"device_id\": ");
  auto r = run({"workspace", "remove", "fp-a"});
  EXPECT_EQ(r.exit_code, 1);
  // Only the start is fixed, so the test does not depend on the wording of the parse error below
  // it.
  EXPECT_TRUE(r.err.starts_with("error: failed to parse connector config at " + config.string() + "\n  caused by: "))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test::read_file(config), "{\"device_id\": ");
}

// A paired device announces a new workspace; a server that fails only costs a warning.
TEST_F(WorkspaceCommands, SetOnAPairedDeviceSyncsAndSurvivesAFailingServer) {
  test::FakeWorkbench server;
  test::write_file(config, R"({"server_url": ")" + server.base_url() +
                               R"(", "device_id": "dev-1", "token": "tok-secret", "workspaces": []})");
  std::filesystem::create_directories(home / "proj");
  auto r = run({"workspace", "set", (home / "proj").string(), "--label", "proj"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("synced workspaces to server"), std::string::npos) << r.err;
  auto posted = server.requests_to("POST", "/api/coding/workspaces");
  // ASSERT stops the test on a wrong count, before posted[0] is read.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].dump().find((home / "proj").string()), std::string::npos);

  // The devices route is the one made to fail, which is enough to fail the sync.
  server.set_route("POST /api/coding/connector/devices", Json{{"status", 500}, {"body", "down"}});
  std::filesystem::create_directories(home / "other");
  r = run({"workspace", "set", (home / "other").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: workspace saved locally but sync failed: "), std::string::npos) << r.err;
  // No label was given, so "other" comes from the folder name; finding it shows that the entry was
  // saved although the sync failed.
  EXPECT_NE(test::read_file(config).find("\"label\": \"other\""), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("tok-secret"), std::string::npos);
}

}  // namespace
}  // namespace tc
