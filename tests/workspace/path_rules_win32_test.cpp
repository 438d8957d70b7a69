// The resolver on Windows, where names compare without regard to case: a
// credential asked for in another case is still refused, and device names
// inside a "\\?\" workspace are plain names, never the devices.
#include <gtest/gtest.h>

#include "common/text.h"
#include "support/workspace_helpers.h"
#include "workspace/path_rules.h"
#include "workspace/read.h"
#include "workspace/workspace_probe.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(EscapeBatteryWin32, OtherLetterCasesAndDeviceNames) {
  TempDir root;
  const fs::path ws_dir = root.path() / "ws";
  write_file(ws_dir / "src/main.rs", "fn main() {}\n");
  write_file(ws_dir / "README.md", "hello\n");
  write_file(ws_dir / ".env", "SECRET=1\n");
  write_file(ws_dir / "Server.PEM", "key\n");
  auto probed = probe_workspace(path_text(ws_dir), std::string("demo"));
  ASSERT_TRUE(probed.has_value());
  const config::WorkspaceConfig ws = *probed;
  ASSERT_TRUE(ws.path.starts_with("\\\\?\\")) << ws.path;

  struct Case { std::string path; std::string message; };
  const std::string no_file = "file does not exist inside workspace 'demo': ";
  const Case refused[] = {
      {".ENV", "blocked sensitive file: .ENV"},
      {"server.pem", "blocked sensitive file: server.pem"},
      {"SRC", "path is not a file: SRC"},
      {"NUL", no_file + "NUL"},
      {"src/CON", no_file + "src/CON"},
      {"README.md.", no_file + "README.md."},  // a "\\?\" path keeps the final dot
  };
  for (const auto& c : refused) {
    auto resolved = resolve_workspace_path(ws, c.path);
    ASSERT_FALSE(resolved.has_value()) << c.path;
    EXPECT_EQ(resolved.error().plain(), c.message);
    auto text = read_workspace_text(ws, c.path, 1024);
    ASSERT_FALSE(text.has_value()) << c.path;
    EXPECT_EQ(text.error().plain(), c.message);
  }
  for (const std::string served : {"readme.md", "SRC\\Main.rs", "./src//main.rs"}) {
    auto text = read_workspace_text(ws, served, 1024);
    ASSERT_TRUE(text.has_value()) << served << ": " << text.error().full();
    auto resolved = resolve_workspace_path(ws, served);
    EXPECT_TRUE(path_has_prefix(*resolved, path_from_utf8(ws.path))) << served;
  }
  // The system's own spelling of the name, whatever the request's.
  EXPECT_EQ(path_text(*resolve_workspace_path(ws, "readme.md")), ws.path + "\\README.md");
}

// A ":" in any component names a stream of a file: ".env:notes" would pass
// the sensitive-file rule and read a stream of ".env".
TEST(EscapeBatteryWin32, StreamsAreRefused) {
  TempDir root;
  write_file(root.path() / "ws/.env", "SECRET=1\n");
  write_file(root.path() / "ws/src/main.rs", "fn main() {}\n");
  auto probed = probe_workspace(path_text(root.path() / "ws"), std::string("demo"));
  ASSERT_TRUE(probed.has_value());
  for (const std::string path : {".env:notes", ".env::$DATA", "src/main.rs:x", "src:x/main.rs", "src\\main.rs::$DATA",
                                 "dir/C:x"}) {
    auto text = read_workspace_text(*probed, path, 1024);
    ASSERT_FALSE(text.has_value()) << path;
    EXPECT_EQ(text.error().full(), "path must stay inside authorized workspace: " + path);
    auto blob = read_workspace_blob(*probed, path, 1024);
    ASSERT_FALSE(blob.has_value()) << path;
    EXPECT_EQ(blob.error().full(), "path must stay inside authorized workspace: " + path);
  }
  EXPECT_TRUE(read_workspace_text(*probed, "src/main.rs", 1024));
}

}  // namespace
}  // namespace tc::workspace
