// Canonical paths through Win32: the final path with "\\?\", and "\\?\"
// paths read as Win32 reads every other path. Names that are not valid
// UTF-16 name their files again after a listing.
#include <gtest/gtest.h>

#include <fstream>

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

TEST(FolderReaderWin32, ANameWithALoneSurrogateNamesItsFileAgain) {
  test::TempDir tmp;
  // "a", a lone high surrogate, "b.txt": a name no UTF-8 can spell.
  const std::wstring name = std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b.txt";
  const std::string wtf8 = "a\xED\xA0\x80" "b.txt";
  EXPECT_EQ(path_utf8(fs::path(name)), wtf8);
  EXPECT_EQ(path_from_utf8(wtf8).native(), name);
  const fs::path file = tmp.path() / name;
  { std::ofstream(file) << "kept"; }
  // Wine keeps names as UTF-8 on Linux, where a lone surrogate has no form.
  if (!fs::exists(file)) GTEST_SKIP() << "this system cannot hold a name with a lone surrogate";
  auto reader = FolderReader::open(path_utf8(tmp.path()));
  ASSERT_TRUE(reader.has_value()) << reader.error().full();
  FolderEntry entry;
  ASSERT_TRUE(reader->next(entry));
  const std::string listed(entry.name);
  EXPECT_EQ(listed, wtf8);
  EXPECT_FALSE(reader->next(entry));
  // Joined through the program's own conversion, as the tree and reads do.
  auto opened = File::open_read(path_from_utf8(path_utf8(tmp.path()) + "\\" + listed));
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  EXPECT_EQ(*opened->read_all(), "kept");
}

}  // namespace
}  // namespace tc::platform
