/*
 * Checks the path rules that need only the text of a path; no test here creates a file. The first
 * test covers which relative paths are let in, the second which names count as sensitive, excluded
 * or hidden, and the last when one path lies below another.
 */
#include <gtest/gtest.h>

#include "workspace/path_rules.h"

namespace tc::workspace {
namespace {

const std::string kOutside = "path must stay inside authorized workspace: ";

TEST(EnsureRelativeInside, AcceptsRelativeAndRefusesEveryWayOut) {
  // Dots inside a name are harmless, as in "a..b/..c"; only a component that is exactly ".." is
  // refused, even where "src/../x" would end up inside.
  for (const std::string& ok : std::vector<std::string>{"src/main.rs", "./src/main.rs", "", "a/./b", "src\\main.rs", "a..b/..c"})
    EXPECT_TRUE(ensure_relative_inside(ok)) << ok;
  // The last entry gives its length because the literal alone would end at the NUL and become "a",
  // which is accepted.
  for (const std::string& bad : std::vector<std::string>{"src/../x", "..", "/etc", "\\x", "C:/x", "C:\\x", "C:x", "c:", "//server/share",
                          "\\\\server\\share", "\\\\?\\C:\\x", "a\\..\\..\\x", "..\\x", "x/..", std::string("a\0b", 3)}) {
    auto r = ensure_relative_inside(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().full(), kOutside + bad);
  }
}

TEST(SensitiveAndHiddenNames, FollowTheNameRules) {
  // The two answers differ: ".Git" is excluded without being sensitive, while the sensitive names
  // in this table are excluded too.
  struct Case { std::string path; bool sensitive; bool excluded; };
  // "\xFF" "build" is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  const Case cases[] = {
      {"Config/.ENV.local", true, true}, {"certs/Server.PEM", true, true}, {".env", true, true},
      {"a/.env.production", true, true}, {".pem", true, true},            {"x.p12", true, true},
      {"id.key", true, true},            {".envrc", false, false},        {"env", false, false},
      {"id_rsa", false, false},          {"a.key.bak", false, false},     {"a/..", false, false},
      {"C:\\w\\.Git", false, true},      {"C:\\w\\build.rs", false, false}, {"web/Node_Modules", false, true},
      {"target-debug", false, true},     {"targets", false, false},       {"src/", false, false},
      // Bytes that are not UTF-8 keep the ASCII around them.
      {"a/\xFF.pem", true, true},        {"\xFF" "build", false, false},  {"BUILD", false, true},
      {"\xC3.env", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sensitive_file(std::string_view(c.path)), c.sensitive) << c.path;
    EXPECT_EQ(is_excluded_entry(c.path), c.excluded) << c.path;
  }
  // One matching component anywhere in the path is enough, with either separator, and a doubled
  // slash does no harm.
  for (std::string hidden : {"web/node_modules/react/index.js", "Target\\debug\\app.exe", "libs//target-x86/out",
                             ".git", "a/.PYTEST_CACHE/x", "__pycache__"})
    EXPECT_TRUE(is_hidden_artifact_path(hidden)) << hidden;
  for (std::string shown : {"targets/a", "distribution/x", "my.git/x", "", "target.txt", "src/targe-x"})
    EXPECT_FALSE(is_hidden_artifact_path(shown)) << shown;
  EXPECT_TRUE(is_hidden_artifact_name("target-"));
  EXPECT_FALSE(is_hidden_artifact_name("TARGET"));  // callers lower-case first
}

// "/a/bc" starts with the text "/a/b" but is not below it. A path counts as its own prefix, and a
// trailing slash changes nothing.
TEST(PathHasPrefix, ComparesWholeComponents) {
  EXPECT_TRUE(path_has_prefix("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_has_prefix("/a/b", "/a/b/"));
  EXPECT_FALSE(path_has_prefix("/a/bc", "/a/b"));
  EXPECT_FALSE(path_has_prefix("/a/B/c", "/a/b"));
  EXPECT_FALSE(path_has_prefix("/a", "/a/b"));
}

}  // namespace
}  // namespace tc::workspace
