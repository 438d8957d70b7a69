/*
 * Checks lookup, replacement and path comparison on lists in memory, without touching the disk.
 * Lookup goes by label or fingerprint, while an upsert goes by fingerprint or path; both take the
 * first match in list order. The POSIX and Windows comparisons are separate functions working on
 * text alone, so both tables run on either system.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/host.h"

namespace tc {
using namespace tc::config;
namespace {

WorkspaceConfig ws(std::string label, std::string path, std::string fingerprint) {
  return WorkspaceConfig{std::move(label), std::move(path), std::move(fingerprint), {}, {}, {}, false};
}

TEST(WorkspaceList, FindMatchesFingerprintOrLabelExactly) {
  std::vector<WorkspaceConfig> list = {ws("alpha", "/a", "fp-a"), ws("beta", "/b", "alpha")};
  EXPECT_EQ(find_workspace(list, "alpha")->path, "/a");  // label of the first beats fingerprint of the second
  EXPECT_EQ(find_workspace(list, "fp-a")->path, "/a");
  EXPECT_EQ(find_workspace(list, "beta")->path, "/b");
  auto missing = find_workspace(list, "Alpha");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "workspace not found: Alpha");
}

TEST(WorkspaceList, UpsertReplacesFirstMatchInPlace) {
  // The last two entries share path and fingerprint, so a replacement that went past the first
  // match would show in "b2".
  std::vector<WorkspaceConfig> list = {ws("a", "/src/a", "fa"), ws("b", "/src/b", "fb"), ws("b2", "/src/b", "fb")};
  upsert_workspace(list, ws("B", "/elsewhere", "fb"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].label, "B");
  EXPECT_EQ(list[2].label, "b2");  // later matches stay

  // The fingerprint is new and the label differs in case, so only the path can match; without that
  // match the list would grow to 4.
  upsert_workspace(list, ws("A", "/src/a/", "new-fp"));  // same path but a trailing separator
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].fingerprint, "new-fp");

  upsert_workspace(list, ws("c", "/src/c", "fc"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3].label, "c");
}

// The same folder spelt another way replaces its entry only where the
// system says it is the same path: a drive letter's case counts on Linux.
TEST(WorkspaceList, UpsertComparesPathsByThisSystemsRule) {
  // On Windows "C:" and "c:" are one drive, so the second entry replaces the first and the size
  // stays 1; on Linux the texts differ and it is appended.
  std::vector<WorkspaceConfig> list = {ws("w", "\\\\?\\C:\\Work\\demo", "f1")};
  upsert_workspace(list, ws("W", "\\\\?\\c:\\Work\\demo\\", "f2"));
  const bool windows = platform::platform_name() == "windows";
  ASSERT_EQ(list.size(), windows ? 1u : 2u);
  EXPECT_EQ(list.back().label, "W");
  upsert_workspace(list, ws("x", "\\\\?\\C:\\work\\demo", "f3"));  // names keep their case
  EXPECT_EQ(list.size(), windows ? 2u : 3u);
}

TEST(WorkspaceList, SamePathByComponents) {
  struct Case { const char* a; const char* b; bool same; };
  // Repeated separators and a "." after the first component are dropped, but a leading "." counts,
  // so "./a" is not "a". A ".." is never resolved, since with links "/src/../a" may be another
  // place than "/a". The backslash is an ordinary character here.
  const Case posix[] = {
      {"/src/a", "/src/a/", true},   {"/src//a", "/src/a", true},  {"/src/./a", "/src/a", true},
      {"./a", "a", false},           {"./a", "./a/", true},        {"a/.", "a", true},
      {"/src/../a", "/a", false},    {"/Src", "/src", false},      {"/a", "a", false},
      {"", "", true},                {"a\\b", "a/b", false},
  };
  for (const auto& c : posix) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;

  const Case windows[] = {
      {"C:\\src\\a", "c:/src/a/", true},
      {"C:\\src\\a", "C:\\Src\\a", false},
      {"C:src", "C:\\src", false},
      {"C:\\src\\.\\a", "C:\\src\\a", true},
      {".\\a", "a", false},
      {"\\\\server\\share\\x", "//server/share/x", true},
      {"\\\\server\\share", "\\\\server\\share\\", true},
      {"\\\\Server\\share", "\\\\server\\share", false},
      {"\\\\?\\C:\\src", "C:\\src", false},
      {"\\\\?\\C:\\src\\.", "\\\\?\\c:\\src", false},
      {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a\\b", false},
      {"\\\\?\\C:\\a\\\\b\\", "\\\\?\\c:\\a\\b", true},
      {"\\\\?\\UNC\\srv\\sh\\x", "\\\\?\\UNC\\srv\\sh\\x\\", true},
      {"a\\..\\b", "b", false},
  };
  for (const auto& c : windows) EXPECT_EQ(same_windows_path(c.a, c.b), c.same) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace tc
