/*
 * Checks, through tables of input and expected output, how Windows path text is split into a
 * prefix and a rest, and what is then derived from that split. The paths are only parsed as text,
 * so the cases need no such drive or share to exist. The prefix kind decides the later answers: a
 * plain drive or share path passes through unchanged, while a verbatim one can be shortened or
 * have its dots resolved.
 */
#include <gtest/gtest.h>

#include "platform/windows_path.h"

namespace tc::platform {
namespace {

using Kind = WindowsPrefixKind;

TEST(WindowsPath, PrefixKindsAndTheirParts) {
  struct Case {
    const char* path;
    Kind kind;
    // Characters the prefix takes up, without the separator before the rest: "\\srv\share\x" gives
    // 2 + 3 + 1 + 5 = 11. A verbatim UNC path with no share yet counts the separator after the
    // server, so it gives 12 instead of 11.
    std::size_t length;
    // The drive letter in the case it was written, the server, or the first part after a device or
    // verbatim prefix. Only the drive kinds drop the colon.
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {R"(src\a)", Kind::None, 0, "", ""},
      {R"(\src)", Kind::None, 0, "", ""},
      {R"(c:\src)", Kind::Drive, 2, "c", ""},
      {"C:src", Kind::Drive, 2, "C", ""},
      {"1:", Kind::None, 0, "", ""},
      {R"(\\srv\share\x)", Kind::Share, 11, "srv", "share"},
      {"//srv/share", Kind::Share, 11, "srv", "share"},
      {R"(\\srv)", Kind::None, 0, "", ""},  // no share yet
      {R"(\\srv\)", Kind::None, 0, "", ""},
      {R"(\\.\pipe\x)", Kind::Device, 8, "pipe", ""},
      {"//?/C:/x", Kind::Device, 6, "C:", ""},  // a "/" makes it an ordinary device path
      {R"(\\?\C:\x)", Kind::VerbatimDrive, 6, "C", ""},
      {R"(\\?\C:)", Kind::VerbatimDrive, 6, "C", ""},
      {R"(\\?\C:x)", Kind::Verbatim, 7, "C:x", ""},
      {R"(\\?\C:/x)", Kind::Verbatim, 8, "C:/x", ""},  // "/" is no separator there
      {R"(\\?\Volume{1}\x)", Kind::Verbatim, 13, "Volume{1}", ""},
      {R"(\\?\)", Kind::Verbatim, 4, "", ""},
      {R"(\\?\UNC\srv\share\x)", Kind::VerbatimShare, 17, "srv", "share"},
      {R"(\\?\unc\srv\share)", Kind::VerbatimShare, 17, "srv", "share"},
      {R"(\\?\UNC\srv)", Kind::VerbatimShare, 11, "srv", ""},
      {R"(\\?\UNC\srv\)", Kind::VerbatimShare, 12, "srv", ""},
      {R"(\\?\UNC/srv\share)", Kind::Verbatim, 11, "UNC/srv", ""},
      {R"(\\?\UNC)", Kind::Verbatim, 7, "UNC", ""},
  };
  for (const auto& c : cases) {
    const WindowsPrefix p = windows_prefix(c.path);
    EXPECT_EQ(p.kind, c.kind) << c.path;
    EXPECT_EQ(p.length, c.length) << c.path;
    EXPECT_EQ(p.first, c.first) << c.path;
    EXPECT_EQ(p.second, c.second) << c.path;
  }
  const auto wide = windows_prefix(std::wstring_view(LR"(\\?\UNC\srv\share\x)"));
  EXPECT_EQ(wide.kind, Kind::VerbatimShare);
  EXPECT_EQ(wide.second, L"share");
}

TEST(WindowsPath, TopAndPrefixTakenOff) {
  struct Case {
    const char* path;
    // True only for a verbatim path with nothing but separators after its prefix; "C:\" is
    // therefore false.
    bool top;
    // The UNC form swaps its first eight characters for two backslashes, so the result is still a
    // share path.
    const char* for_child;
  };
  const Case cases[] = {
      {R"(\\?\C:)", true, "C:"},
      {R"(\\?\C:\)", true, R"(C:\)"},
      {R"(\\?\C:\\)", true, R"(C:\\)"},
      {R"(\\?\C:\w)", false, R"(C:\w)"},
      {R"(\\?\UNC\srv\share)", true, R"(\\srv\share)"},
      {R"(\\?\UNC\srv\share\)", true, R"(\\srv\share\)"},
      {R"(\\?\unc\srv\share\dir)", false, R"(\\srv\share\dir)"},
      {R"(\\?\UNC\srv)", true, R"(\\srv)"},
      {R"(\\?\Volume{1}\)", true, R"(Volume{1}\)"},
      {R"(\\?\Volume{1}\x)", false, R"(Volume{1}\x)"},
      {R"(C:\)", false, R"(C:\)"},
      {R"(\\srv\share)", false, R"(\\srv\share)"},
      {"/home/dev", false, "/home/dev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_verbatim_top(c.path), c.top) << c.path;
    EXPECT_EQ(without_verbatim_prefix(c.path), c.for_child) << c.path;
  }
}

// A ".." removes the part before it but stops at the prefix, and repeated separators fold into
// one. A dot at the end leaves its separator: "\\?\C:\w\.." becomes "\\?\C:\", not "\\?\C:".
TEST(WindowsPath, DotsReadOutOfVerbatimPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\C:\w\.\src)", R"(\\?\C:\w\src)"},
      {R"(\\?\C:\w\..\x\\y)", R"(\\?\C:\x\y)"},
      {R"(\\?\C:\..\..\x)", R"(\\?\C:\x)"},  // not above the drive
      {R"(\\?\C:)", R"(\\?\C:)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\w\.)", R"(\\?\C:\w\)"},
      {R"(\\?\C:\w\..)", R"(\\?\C:\)"},
      {R"(\\?\C:\w\)", R"(\\?\C:\w\)"},
      {R"(\\?\UNC\srv\share\..\..\x)", R"(\\?\UNC\srv\share\x)"},
      {R"(\\?\unc\srv\share\.)", R"(\\?\unc\srv\share\)"},
      {R"(\\?\UNC\srv\\x)", R"(\\?\UNC\srv\\x)"},  // an empty share stays a part of the top
      {R"(\\?\Volume{1}\a\..\b)", R"(\\?\Volume{1}\b)"},
      {R"(C:\w\..\x)", R"(C:\w\..\x)"},  // the system reads these out itself
      {R"(\\srv\share\.)", R"(\\srv\share\.)"},
  };
  for (const auto& [path, read] : cases) EXPECT_EQ(verbatim_read_out(std::string_view(path)), read) << path;
  // In wide text, "." goes and ".." cancels "src", leaving "w\x".
  EXPECT_EQ(verbatim_read_out(std::wstring_view(LR"(\\?\C:\w\.\src\..\x)")), LR"(\\?\C:\w\x)");
}

}  // namespace
}  // namespace tc::platform
