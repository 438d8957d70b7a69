// Canonical paths through Win32: the final path with "\\?\", and "\\?\"
// paths read as Win32 reads every other path.
#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/files.h"
#include "support/harness.h"

namespace tc::platform {
namespace {

namespace fs = std::filesystem;

TEST(CanonicalPathWin32, TheFinalPathWithItsVerbatimPrefix) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / path_from_utf8("\xE4\xB8\xAD\xE6\x96\x87 Dir");  // "中文 Dir"
  fs::create_directories(dir / "sub");
  const std::string want = "\\\\?\\" + path_text(dir);
  std::string upper = path_text(dir);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  std::string slashed = path_text(dir);
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  for (const std::string& spelling : {path_text(dir), upper, slashed, path_text(dir / "sub" / ".."), want,
                                      want + "\\.\\sub\\\\..\\", want + "/sub/..", "\\\\?\\" + upper}) {
    auto got = canonical_path(path_from_utf8(spelling));
    ASSERT_TRUE(got.has_value()) << path_text(dir / "x") << " " << got.error().full();
    EXPECT_TRUE(path_text(*got) == want) << "a spelling gave another path";
  }
  // ".." stops at the drive.
  const std::string drive = want.substr(0, 6);  // "\\?\C:"
  EXPECT_EQ(path_text(*canonical_path(path_from_utf8(drive + "\\..\\..\\"))), drive + "\\");

  auto missing = canonical_path(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().full().ends_with("(os error 2)")) << missing.error().full();
  auto under_missing = canonical_path(dir / "none" / "x");
  ASSERT_FALSE(under_missing.has_value());
  EXPECT_TRUE(under_missing.error().full().ends_with("(os error 3)")) << under_missing.error().full();
}

}  // namespace
}  // namespace tc::platform
