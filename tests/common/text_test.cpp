#include <gtest/gtest.h>

#include "common/text.h"

namespace tc {
namespace {

const std::string kMark = "\n...[truncated]";

TEST(Text, TruncateCharsCountsCodePoints) {
  struct Case { std::string text; std::size_t limit; std::string want; };
  const Case cases[] = {
      {"", 0, ""},
      {"", 5, ""},
      {"abcdef", 3, "abc" + kMark},
      {"abc", 3, "abc"},
      {"a", 0, kMark},
      // a two-byte letter and a four-byte emoji are one character each
      {"\xC3\xA9\xF0\x9F\x98\x80x", 2, "\xC3\xA9\xF0\x9F\x98\x80" + kMark},
      {"\xC3\xA9\xF0\x9F\x98\x80", 2, "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.limit), c.want) << c.text;
}

TEST(Text, TruncateUtf8CutsOnCharacterBoundary) {
  struct Case { std::string text; std::size_t limit; std::string want; bool cut; };
  const Case cases[] = {
      {"a\xC3\xA9", 2, "a", true},
      {"a\xC3\xA9", 3, "a\xC3\xA9", false},
      {"abc", 0, "", true},
      {"", 0, "", false},
      {"\xF0\x9F\x98\x80", 3, "", true},
      {"ab\xF0\x9F\x98\x80", 5, "ab", true},
  };
  for (const auto& c : cases) {
    auto [text, cut] = truncate_utf8(c.text, c.limit);
    EXPECT_EQ(text, c.want) << c.text << " limit " << c.limit;
    EXPECT_EQ(cut, c.cut) << c.text << " limit " << c.limit;
  }
}

TEST(Text, OneLinePreviewEscapesLineBreaksBeforeCutting) {
  EXPECT_EQ(one_line_preview("a\r\nb"), "a\\r\\nb");
  EXPECT_EQ(one_line_preview("tab\there \\x"), "tab\there \\x");
  std::string cut300 = one_line_preview(std::string(300, '\n'));
  EXPECT_EQ(cut300.size(), 600u);
  EXPECT_EQ(cut300.find('\n'), std::string::npos);
  std::string cut301 = one_line_preview(std::string(301, '\n'));
  EXPECT_EQ(cut301.size(), 600u + kMark.size());
  EXPECT_EQ(cut301.substr(600), kMark);
}

TEST(Text, RedactUrlHidesCredentialsAndTokens) {
  struct Case { std::string url; std::string want; };
  const Case cases[] = {
      {"https://user:secret@example.com/api", "https://<redacted>@example.com/api"},
      // no user information, but "@" in the path: the host is hidden up to it
      {"https://example.com/users/@me", "https://<redacted>@me"},
      // a later "@" in the path stays
      {"https://u:p@example.com/a@b", "https://<redacted>@example.com/a@b"},
      {"example.com/a@b", "example.com/a@b"},
      {"https://example.com/a", "https://example.com/a"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"://@rest", "://<redacted>@rest"},
      {"", ""},
      // a raw "@" inside the password: none of the password shows
      {"https://user:p@ss@example.com/x", "https://<redacted>@example.com/x"},
      {"https://user:p@ss@example.com?q=1@2", "https://<redacted>@example.com?q=1@2"},
      {"https://user:pa#ss@word@host/x", "https://<redacted>@host/x"},
      // token values, every one of them, empty ones too
      {"wss://h/ws?device_id=d&token=abc&label=x", "wss://h/ws?device_id=d&token=<redacted>&label=x"},
      {"wss://h/ws?token=abc", "wss://h/ws?token=<redacted>"},
      {"wss://h/ws?token=&a=1&token=zz", "wss://h/ws?token=<redacted>&a=1&token=<redacted>"},
      {"wss://h/ws?mytoken=abc&xtoken=1", "wss://h/ws?mytoken=abc&xtoken=1"},
      {"wss://u:pw@h:8443/ws?device_id=d&token=t0k&label=a%20b",
       "wss://<redacted>@h:8443/ws?device_id=d&token=<redacted>&label=a%20b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.want) << c.url;
}

TEST(Text, PercentEncodeKeepsUnreservedBytesOnly) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode(" /%+"), "%20%2F%25%2B");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(Text, CommandDisplayJoinsWithoutQuoting) {
  EXPECT_EQ(command_display("cmd.exe", {"/d", "/s", "/c", "C:\\npm\\codex.cmd"}),
            "cmd.exe /d /s /c C:\\npm\\codex.cmd");
  EXPECT_EQ(command_display("/usr/bin/codex", {}), "/usr/bin/codex");
  EXPECT_EQ(command_display("/opt/my tools/x", {"", "a b"}), "/opt/my tools/x  a b");
}

}  // namespace
}  // namespace tc
