// Workspace identity on Windows: the "\\?\" final path is what is stored and
// hashed, and the read-only attribute is the only writability test.
#include <gtest/gtest.h>
#include <windows.h>

#include "common/crypto.h"
#include "common/text.h"
#include "common/wide_win32.h"
#include "support/workspace_helpers.h"
#include "workspace/path_rules.h"
#include "workspace/read.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Text for a failure message: MinGW's C runtime cannot classify bytes above
// 0x7F, which gtest asks it to when it prints a string.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}
#define EXPECT_SAME(a, b) EXPECT_TRUE((a) == (b)) << shown(a) << "\n  vs " << shown(b)

TEST(ProbeWin32, AFolderWithANonAsciiNameIsStoredAndHashedInItsFinalForm) {
  TempDir tmp;
  const std::string name = "\xE5\xB7\xA5\xE4\xBD\x9C caf\xC3\xA9";  // "工作 café"
  const fs::path dir = tmp.path() / path_from_utf8(name);
  fs::create_directories(dir / "src");
  const std::string want = "\\\\?\\" + path_text(dir);
  // Any spelling of the folder: "/" separators, another letter case, "." and "..".
  std::string upper = path_text(dir);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const std::string& spelling : {path_text(dir), path_text(dir / "src" / ".."), upper}) {
    SCOPED_TRACE(shown(spelling));
    std::string slashed = spelling;
    for (char& c : slashed) c = c == '\\' ? '/' : c;
    for (const std::string& s : {spelling, slashed}) {
      auto ws = probe_workspace(s, std::nullopt);
      ASSERT_TRUE(ws.has_value()) << shown(ws.error().full());
      EXPECT_SAME(ws->path, want);
      EXPECT_EQ(ws->fingerprint, "sha256:" + sha256_hex(want));
      EXPECT_SAME(ws->label, name);
    }
  }

  // The resolver's paths carry the same prefix, so the prefix rule holds.
  write_file(dir / "src" / "main.rs", "fn main() {}\n");
  auto probed = probe_workspace(path_text(dir), std::nullopt);
  ASSERT_TRUE(probed.has_value());
  const config::WorkspaceConfig ws = *probed;
  auto file = resolve_workspace_path(ws, "src/main.rs");
  ASSERT_TRUE(file.has_value()) << shown(file.error().full());
  EXPECT_SAME(path_text(*file), want + "\\src\\main.rs");
  EXPECT_TRUE(path_has_prefix(*file, path_from_utf8(ws.path)));
  EXPECT_FALSE(path_has_prefix(*file, dir));  // the two forms never mix
  auto text = read_workspace_text(ws, "src\\main.rs", 1024);
  ASSERT_TRUE(text.has_value()) << shown(text.error().full());
  EXPECT_EQ(text->text, "fn main() {}\n");
}

TEST(ProbeWin32, TheReadOnlyAttributeRefusesTheFolder) {
  TempDir tmp;
  const fs::path ro = tmp.path() / "ro";
  write_file(ro / "inside.txt", "x");
  const std::wstring wide = ro.native();
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), attributes | FILE_ATTRIBUTE_READONLY));
  if (!(::GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY))
    GTEST_SKIP() << "Wine keeps no read-only attribute on a folder";
  auto refused = probe_workspace(path_text(ro), std::nullopt);
  ::SetFileAttributesW(wide.c_str(), attributes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full(), "workspace path is read-only: \\\\?\\" + path_text(ro));
  EXPECT_TRUE(probe_workspace(path_text(ro), std::nullopt));
}

TEST(PathHasPrefixWin32, VerbatimFormsCompareByComponents) {
  EXPECT_TRUE(path_has_prefix("\\\\?\\C:\\w\\demo\\src\\a.rs", "\\\\?\\C:\\w\\demo"));
  EXPECT_TRUE(path_has_prefix("\\\\?\\C:\\w\\demo", "\\\\?\\C:\\w\\demo\\"));
  EXPECT_FALSE(path_has_prefix("\\\\?\\C:\\w\\demox\\a.rs", "\\\\?\\C:\\w\\demo"));
  EXPECT_TRUE(path_has_prefix("\\\\?\\UNC\\host\\share\\w\\f.txt", "\\\\?\\UNC\\host\\share\\w"));
  EXPECT_FALSE(path_has_prefix("\\\\?\\UNC\\host\\other\\w\\f.txt", "\\\\?\\UNC\\host\\share\\w"));
}

}  // namespace
}  // namespace tc::workspace
