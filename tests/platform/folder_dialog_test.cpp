/*
 * Checks how a title becomes a PowerShell single-quoted literal, and how the dialog script carries
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/folder_dialog.h"

namespace tc::platform {
namespace {

TEST(PowerShellDialog, QuotesTitlesAndBuildsTheScript) {
  EXPECT_EQ(powershell_quote("Bob's folder"), "'Bob''s folder'");
  // PowerShell also reads the curly quotes U+2018 to U+201B as single quotes, so one left
  // undoubled would end the literal early.
  EXPECT_EQ(powershell_quote("Bob\xE2\x80\x99s"), "'Bob\xE2\x80\x99\xE2\x80\x99s'");
  EXPECT_EQ(powershell_quote("\xE2\x80\x98x\xE2\x80\x9A\xE2\x80\x9B"),
            "'\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'");
  // Single quotes stop expansion, so the dollar sign needs no escape.
  EXPECT_EQ(powershell_quote("$env:USERNAME"), "'$env:USERNAME'");
  EXPECT_EQ(powershell_quote(""), "''");
  std::string script = powershell_folder_dialog_script("Bob's");
  ASSERT_TRUE(script.starts_with("\nAdd-Type -AssemblyName System.Windows.Forms\n"));
  EXPECT_NE(script.find("\n$dialog.Description = 'Bob''s'\n$dialog.ShowNewFolderButton = $false\n"), std::string::npos);
  EXPECT_TRUE(script.ends_with("  $owner.Dispose()\n}\n"));
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 24);
}

}  // namespace
}  // namespace tc::platform
