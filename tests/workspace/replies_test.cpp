/*
 * Checks how workspace requests are read and answered. The first tests cover the reply envelope
 * with its one-line trace text, and the lenient reading of request keys, where a value of the
 * wrong type counts as absent. The fixture tests then run the probe request against a shared
 * config, to show when an entry is stored, which entry it replaces and what remains when the
 * config file cannot be written.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/workspace_helpers.h"
#include "workspace/replies.h"
#include "workspace/request.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(WorkspaceResponse, SuccessAndFailureForms) {
  auto ok = build_workspace_response("r-1", Json{{"x", 1}});
  EXPECT_EQ(dump_compact(ok.message), R"({"type":"workspace.response","request_id":"r-1","ok":true,"payload":{"x":1}})");
  EXPECT_EQ(ok.trace_detail, "message_type=workspace.response ok=true");

  // The context is put in front of the cause with ": ". The reply carries the line break as JSON,
  // while the trace shows it as a backslash and "n", so one reply stays on one line of the log.
  Result<Json> failed = fail(Error("disk said\nno").context("outer"));
  auto bad = build_workspace_response("", failed);
  EXPECT_EQ(dump_compact(bad.message),
            R"({"type":"workspace.response","request_id":"","ok":false,"reason":"outer: disk said\nno"})");
  EXPECT_EQ(bad.trace_detail, "message_type=workspace.response ok=false reason=outer: disk said\\nno");

  Result<Json> long_error = fail(std::string(700, 'e'));
  auto cut = build_workspace_response("r", long_error);
  EXPECT_EQ(cut.message["reason"].get<std::string>().size(), 700u);  // the reply keeps the whole reason
  // Of the 700 characters the trace keeps 600 and then adds its marker.
  EXPECT_EQ(cut.trace_detail,
            "message_type=workspace.response ok=false reason=" + std::string(600, 'e') + "\n...[truncated]");
}

TEST(RequestKeys, WrongTypesCountAsAbsent) {
  EXPECT_EQ(request_id_of(Json::parse(R"({"request_id":5})")), "");
  EXPECT_EQ(request_id_of(Json::parse(R"({"request_id":"a"})")), "a");
  EXPECT_EQ(request_id_of(Json::parse("[1]")), "");
  EXPECT_FALSE(bool_at(Json::parse(R"({"save":"true"})"), "save"));
  EXPECT_FALSE(bool_at(Json::parse(R"({"save":1})"), "save"));
  EXPECT_TRUE(bool_at(Json::parse(R"({"save":true})"), "save"));
  // The largest 64-bit value has to survive without passing through a signed or floating type. 3.0
  // is refused although it is whole, because JSON parses it as a floating number.
  EXPECT_EQ(non_negative_integer_at(Json::parse(R"({"n":18446744073709551615})"), "n"), UINT64_MAX);
  EXPECT_EQ(non_negative_integer_at(Json::parse(R"({"n":-3})"), "n"), std::nullopt);
  EXPECT_EQ(non_negative_integer_at(Json::parse(R"({"n":3.0})"), "n"), std::nullopt);
}

class ProbeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(a);
    fs::create_directories(b);
  }
  // The fixed label "old" lets a test tell an untouched entry from one a probe has rewritten.
  config::WorkspaceConfig stored(const fs::path& p, const std::string& fp) { return test::workspace_at(p, "old", fp); }
  TempDir tmp;
  fs::path a = tmp.path() / "alpha";
  fs::path b = tmp.path() / "beta";
  fs::path config_path = tmp.path() / "config.json";
};

TEST_F(ProbeRequestTest, ProbeWithoutSaveWritesNothing) {
  config::SharedConfig shared(config_path, config::ConnectorConfig{});
  auto missing = workspace_probe_outcome(shared, Json{{"request_id", "x"}});
  EXPECT_EQ(missing.error().full(), "workspace.probe missing path");
  // An empty path is present, so it passes the check for a missing key and fails only when the
  // folder is looked for.
  auto empty = workspace_probe_outcome(shared, Json{{"path", ""}});
  EXPECT_TRUE(empty.error().full().starts_with("workspace path does not exist: : ")) << empty.error().full();
  // A blank label gives way to the folder's name, and "yes" is a string, not true, so nothing is
  // saved.
  auto probed = workspace_probe_outcome(shared, Json{{"path", a.string()}, {"label", "  "}, {"save", "yes"}});
  ASSERT_TRUE(probed);
  EXPECT_EQ((*probed)["label"], "alpha");
  EXPECT_EQ((*probed)["ok"], true);
  EXPECT_FALSE(fs::exists(config_path));
  EXPECT_TRUE(shared.workspaces().empty());
}

TEST_F(ProbeRequestTest, SaveReplacesInPlaceOrDropsTheNamedEntry) {
  // Taken from a real probe, so that the stored entry carries the fingerprint the request will
  // compute for the same folder.
  const std::string fp_a = probe_workspace(a.string(), std::nullopt)->fingerprint;
  config::ConnectorConfig c;
  c.workspaces = {stored("/elsewhere/one", "sha256:one"), stored(a, fp_a), stored("/elsewhere/two", "sha256:two")};
  config::SharedConfig shared(config_path, c);

  // Replacing its own fingerprint: nothing is removed and the entry stays in place.
  Json same = {{"path", a.string()}, {"label", " A "}, {"save", true}, {"replace_fingerprint", fp_a}};
  ASSERT_TRUE(workspace_probe_outcome(shared, same));
  auto list = shared.workspaces();
  ASSERT_EQ(list.size(), 3u);
  // The spaces stay: a label is replaced only when it is blank, and is not trimmed.
  EXPECT_EQ(list[1].label, " A ");
  EXPECT_TRUE(fs::exists(config_path));

  // Naming another entry: that one goes, and the probed folder is added.
  Json other = {{"path", b.string()}, {"save", true}, {"replace_fingerprint", "sha256:one"}};
  ASSERT_TRUE(workspace_probe_outcome(shared, other));
  list = shared.workspaces();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].label, " A ");
  EXPECT_EQ(list[1].fingerprint, "sha256:two");
  EXPECT_EQ(list[2].label, "beta");
}

TEST_F(ProbeRequestTest, AFailedSaveIsAnsweredButKeptInMemory) {
  // A plain file stands where the config's folder should be, so the save has to fail on every
  // system, whatever the user's rights.
  write_file(tmp.path() / "blocker", "x");
  config::SharedConfig shared(tmp.path() / "blocker/config.json", config::ConnectorConfig{});
  auto r = workspace_probe_outcome(shared, Json{{"path", a.string()}, {"save", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(shared.workspaces().size(), 1u);
}

}  // namespace
}  // namespace tc::workspace
