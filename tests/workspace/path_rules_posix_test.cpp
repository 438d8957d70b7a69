// The resolver against links, FIFOs and devices, which Linux tests make freely.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "support/workspace_helpers.h"
#include "workspace/path_rules.h"
#include "workspace/read.h"

namespace tc::workspace {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Begins the refusal of a path whose own text leads out. A path that leaves through a link gets
// "path escapes authorized workspace: " instead.
const std::string kOutside = "path must stay inside authorized workspace: ";

// Every attempt to leave the workspace or reach a credential is refused with
// its own message, through the resolver and through both kinds of read.
TEST(EscapeBattery, EveryAttemptIsRefusedWithItsMessage) {
  // A temporary folder separate from root, so that links into it leave the workspace altogether.
  TempDir outside_dir;
  TempDir root;
  fs::path ws_dir = root.path() / "ws";
  fs::create_directories(ws_dir / "src");
  write_file(ws_dir / "src/main.rs", "fn main() {}\n");
  write_file(ws_dir / "README.md", "hello\n");
  write_file(ws_dir / ".env", "SECRET=1\n");
  write_file(ws_dir / "Server.PEM", "key\n");
  write_file(root.path() / "sibling.txt", "not yours\n");
  // "ws-other" starts with the letters of "ws", so comparing paths as plain text would take this
  // file for one inside the workspace. It is reached through prefix-link.
  write_file(root.path() / "ws-other/secret.txt", "prefix trick\n");
  write_file(outside_dir / "passwd", "root:x:0:0\n");
  fs::create_symlink(outside_dir / "passwd", ws_dir / "link-out");
  // Stays inside the workspace under an innocent name, so only the name of the link's target can
  // give it away.
  fs::create_symlink(ws_dir / ".env", ws_dir / "harmless.txt");
  fs::create_symlink(outside_dir / "passwd", ws_dir / "link-out.env");
  fs::create_symlink("../ws-other", ws_dir / "prefix-link");
  fs::create_symlink(outside_dir.path(), ws_dir / "dir-link");
  fs::create_symlink("/dev/zero", ws_dir / "zero");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A read that
  // opened it before checking its type would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((ws_dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((outside_dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(outside_dir / "pipe", ws_dir / "pipe-out");
  fs::create_symlink(ws_dir / "pipe", ws_dir / "pipe-in");
  // Making a device node takes privileges that a test run may lack, so failure is accepted and the
  // "null" case is added only when the node exists.
  const bool have_device = ::mknod((ws_dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  config::WorkspaceConfig ws = test::workspace_at(ws_dir, "demo");
  // The message names the workspace by its label, "demo", not by its folder, "ws".
  const std::string no_file = "file does not exist inside workspace 'demo': ";
  struct Case { std::string path; std::string message; };
  // The messages also pin the order of the checks. "zero" leads to a device outside and is
  // reported as an escape, so the place is judged before the kind of file. ".ENV" is reported as
  // missing rather than sensitive, so existence comes before the name rules; this needs a file
  // system that tells upper from lower case.
  std::vector<Case> cases = {
      {"../sibling.txt", kOutside + "../sibling.txt"},
      {"src/../../sibling.txt", kOutside + "src/../../sibling.txt"},
      {outside_dir.path().string() + "/passwd", kOutside + outside_dir.path().string() + "/passwd"},
      {"C:\\Windows\\win.ini", kOutside + "C:\\Windows\\win.ini"},
      {"C:/Windows/win.ini", kOutside + "C:/Windows/win.ini"},
      {"C:win.ini", kOutside + "C:win.ini"},
      {"\\\\server\\share\\x", kOutside + "\\\\server\\share\\x"},
      {"//server/share/x", kOutside + "//server/share/x"},
      {"..\\sibling.txt", kOutside + "..\\sibling.txt"},
      {"\\etc\\passwd", kOutside + "\\etc\\passwd"},
      {"link-out", "path escapes authorized workspace: link-out"},
      {"prefix-link/secret.txt", "path escapes authorized workspace: prefix-link/secret.txt"},
      {"dir-link/passwd", "path escapes authorized workspace: dir-link/passwd"},
      {"zero", "path escapes authorized workspace: zero"},
      {"pipe-out", "path escapes authorized workspace: pipe-out"},
      {".env", "blocked sensitive file: .env"},
      {".ENV", no_file + ".ENV"},  // names differ only in case: no such file here
      {"server.pem", no_file + "server.pem"},
      {"Server.PEM", "blocked sensitive file: Server.PEM"},
      {"harmless.txt", "blocked sensitive file: harmless.txt"},
      {"src", "path is not a file: src"},
      {"", "path is not a file: "},
      {".", "path is not a file: ."},
      {"pipe", "path is not a file: pipe"},
      {"pipe-in", "path is not a file: pipe-in"},
      {"readme.md", no_file + "readme.md"},
      {"missing.txt", no_file + "missing.txt"},
  };
  if (have_device) cases.push_back({"null", "path is not a file: null"});

  // The resolver and both reads must give the same message for each path. The limit of 1024 bytes
  // is above the size of every regular file made here, so size cannot be the cause of a refusal.
  for (const auto& c : cases) {
    auto resolved = resolve_workspace_path(ws, c.path);
    ASSERT_FALSE(resolved) << c.path;
    EXPECT_EQ(resolved.error().plain(), c.message) << c.path;
    auto text = read_workspace_text(ws, c.path, 1024);
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().plain(), c.message) << c.path;
    auto blob = read_workspace_blob(ws, c.path, 1024);
    ASSERT_FALSE(blob) << c.path;
    EXPECT_EQ(blob.error().plain(), c.message) << c.path;
  }
  // Only the message of a missing file carries the system's reason.
  auto missing = resolve_workspace_path(ws, "missing.txt");
  // The cause is kept apart from the text: the plain() message compared in the loop does not show
  // it.
  EXPECT_EQ(missing.error().causes().size(), 1u);

  // The files that are allowed are still served.
  auto ok = resolve_workspace_path(ws, "./src/main.rs");
  ASSERT_TRUE(ok) << ok.error().full();
  // Path equality compares components, so the leading "." has to be gone from the result.
  EXPECT_EQ(*ok, ws_dir / "src/main.rs");
  EXPECT_TRUE(read_workspace_text(ws, "README.md", 1024));
}

// A ":" is part of a Linux name (on Windows it would name a stream).
TEST(EscapeBattery, ColonsAreNamesOnLinux) {
  TempDir root;
  // The colon stands in the second component on purpose: at the start of a path, as in
  // "C:win.ini", it is refused as a drive.
  write_file(root.path() / "dir/C:x", "drive-like\n");
  // A file of its own on Linux, whose name only begins with ".env", so the rule for sensitive
  // names must let it through.
  write_file(root.path() / ".env:notes", "stream-like\n");
  config::WorkspaceConfig ws = test::workspace_at(root.path(), "demo");
  auto text = read_workspace_text(ws, "dir/C:x", 1024);
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(text->text, "drive-like\n");
  text = read_workspace_text(ws, ".env:notes", 1024);
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(text->text, "stream-like\n");
}

}  // namespace
}  // namespace tc::workspace
