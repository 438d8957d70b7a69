// The file API on each system's own calls (these run under Wine too).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "support/harness.h"

namespace tc::platform {
namespace {

namespace fs = std::filesystem;

std::string read_back(File& file) {
  auto text = file.read_all();
  EXPECT_TRUE(text) << text.error().full();
  return text ? *text : std::string();
}

std::string removed(const fs::path& path) {
  auto r = remove_file(path);
  return !r ? r.error().full() : *r ? "removed" : "nothing there";
}

// A link to `target` at `link`, or false where this system will not make
// one (Wine reports success and makes nothing).
bool make_link(const fs::path& target, const fs::path& link, bool folder) {
  std::error_code ec;
  if (folder)
    fs::create_directory_symlink(target, link, ec);
  else
    fs::create_symlink(target, link, ec);
  auto made = file_info(link, false);
  return !ec && made && *made;
}

// Each handle's writes land at the end, whatever the others wrote since. (The
// threads take turns: simultaneous appends are the system's to keep apart,
// and Wine, unlike Windows, finds the end and then writes.)
TEST(FileApi, AppendsFromManyHandlesLandAtTheEndAndReadAtFindsThem) {
  test::TempDir dir;
  const fs::path path = dir / "journal.jsonl";
  constexpr int kThreads = 4, kLines = 200;
  std::mutex turn;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto file = File::open_append(path);
      ASSERT_TRUE(file) << file.error().full();
      const std::string line = std::string(3000, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) {
        std::lock_guard lock(turn);
        ASSERT_TRUE(file->write(line));
      }
    });
  for (auto& t : threads) t.join();

  auto file = File::open_read(path);
  ASSERT_TRUE(file);
  auto info = file->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::File);
  EXPECT_EQ(info->size, std::uint64_t{kThreads} * kLines * 3001);
  std::string text = read_back(*file);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size(); at += 3001, ++lines) {
    ASSERT_EQ(text[at + 3000], '\n') << "line " << lines;
    ASSERT_EQ(std::count(text.begin() + static_cast<std::ptrdiff_t>(at),
                         text.begin() + static_cast<std::ptrdiff_t>(at + 3000), text[at]),
              3000)
        << "line " << lines << " is mixed";
  }
  EXPECT_EQ(lines, std::size_t{kThreads} * kLines);

  // Positional reads leave the position alone and stop at the end.
  char buf[8];
  auto got = file->read_at(buf, sizeof buf, 2999);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, sizeof buf);
  EXPECT_EQ(std::string(buf, 2), std::string(1, text[2999]) + "\n");
  auto tail = file->read_at(buf, sizeof buf, info->size - 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, 3u);
  auto past = file->read_at(buf, sizeof buf, info->size + 10);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  EXPECT_EQ(*file->read(buf, sizeof buf), 0u);  // still at the end of the read above
}

TEST(FileApi, AppendHandleReadsWhatIsThereAndWritesAtTheEnd) {
  test::TempDir dir;
  const fs::path path = dir / "a.jsonl";
  test::write_file(path, "first");
  auto file = File::open_append(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("\nsecond\n"));
  char last = 0;
  ASSERT_EQ(*file->read_at(&last, 1, 4), 1u);
  EXPECT_EQ(last, 't');
  EXPECT_EQ(test::read_file(path), "first\nsecond\n");
}

TEST(FileApi, IdentityFollowsTheFileNotTheName) {
  test::TempDir dir;
  const fs::path path = dir / "records.jsonl", other = dir / "other.jsonl";
  test::write_file(path, "one\n");
  test::write_file(other, "two\n");
  auto held = File::open_read(path);
  ASSERT_TRUE(held);
  auto by_handle = held->info();
  auto by_path = file_info(path);
  ASSERT_TRUE(by_handle && by_path && *by_path);
  EXPECT_EQ(by_handle->id, (*by_path)->id);
  auto again = File::open_append(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->info()->id, by_handle->id);
  EXPECT_NE((*file_info(other))->id, by_handle->id);

  // Replaced under the same name, while a reader still holds the old one.
  ASSERT_TRUE(rename_file(other, path));
  auto replaced = file_info(path);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_NE((*replaced)->id, by_handle->id);
  EXPECT_EQ(read_back(*held), "one\n");
  EXPECT_EQ(test::read_file(path), "two\n");
}

TEST(FileApi, MissingFilesAreNoFailure) {
  test::TempDir dir;
  test::write_file(dir / "plain", "x");
  for (const fs::path& missing : {dir / "none", dir / "no-folder" / "none", dir / "plain" / "under-a-file"}) {
    auto opened = File::open_read_if_exists(missing);
    ASSERT_TRUE(opened) << missing << ": " << opened.error().full();
    EXPECT_FALSE(*opened) << missing;
    auto info = file_info(missing);
    ASSERT_TRUE(info) << missing;
    EXPECT_FALSE(*info) << missing;
    EXPECT_FALSE(File::open_read(missing)) << missing;
  }
  EXPECT_EQ(removed(dir / "none"), "nothing there");
  auto opened = File::open_read_if_exists(dir / "plain");
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(read_back(**opened), "x");
}

TEST(FileApi, CreateNewTakesTheNameOnceAndOthersMayReadAndDeleteMeanwhile) {
  test::TempDir dir;
  const fs::path path = dir / "task-7.lock";
  auto created = File::create_new(path);
  ASSERT_TRUE(created && *created) << (created ? "" : created.error().full());
  ASSERT_TRUE((*created)->write("2026-01-01T00:00:00Z pid=42\n"));

  auto second = File::create_new(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  auto reader = File::open_read(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_back(*reader), "2026-01-01T00:00:00Z pid=42\n");
  auto info = file_info(path);
  ASSERT_TRUE(info && *info);
  const auto age = std::chrono::system_clock::now() - (*info)->modified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  // Removed while both handles are still open; the name is free once they
  // are closed (on Linux and Windows 10 at once, on Wine then).
  EXPECT_EQ(removed(path), "removed");
  *created = std::nullopt;
  *reader = File();
  EXPECT_FALSE(*file_info(path));
  auto third = File::create_new(path);
  ASSERT_TRUE(third && *third);
}

TEST(FileApi, NoFollowOpenRefusesALinkAndFinalPathResolvesLinks) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  test::write_file(dir / "real" / "file.txt", "text");
  if (!make_link(dir / "real" / "file.txt", dir / "link.txt", false) || !make_link(dir / "real", dir / "alias", true))
    GTEST_SKIP() << "this system made no symbolic link";

  EXPECT_FALSE(File::open_read(dir / "link.txt", {.follow_links = false, .may_block = false}));
  EXPECT_TRUE(File::open_read(dir / "link.txt"));
  auto link_info = file_info(dir / "link.txt", false);
  ASSERT_TRUE(link_info && *link_info);
  EXPECT_EQ((*link_info)->kind, FileKind::Link);
  EXPECT_EQ((*file_info(dir / "link.txt"))->kind, FileKind::File);

  // A link on the way is followed; the final path names the real place.
  auto through = File::open_read(dir / "alias" / "file.txt", {.follow_links = false});
  ASSERT_TRUE(through) << through.error().full();
  auto real = through->final_path();
  ASSERT_TRUE(real) << real.error().full();
  auto expected = File::open_read(dir / "real" / "file.txt");
  EXPECT_EQ(*real, *expected->final_path());
  EXPECT_EQ(real->filename(), "file.txt");
  EXPECT_EQ(real->parent_path().filename(), "real");
}

TEST(FileApi, TemporaryFoldersAreNewAndEmpty) {
  auto a = make_temp_folder("tessaryn-test-");
  auto b = make_temp_folder("tessaryn-test-");
  ASSERT_TRUE(a && b) << (a ? b.error().full() : a.error().full());
  EXPECT_NE(*a, *b);
  for (const auto& folder : {*a, *b}) {
    EXPECT_TRUE(folder.filename().string().starts_with("tessaryn-test-")) << folder;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove(folder);
  }
  EXPECT_NE(current_process_id(), 0u);
}

TEST(FileApi, FolderListingGivesKindsAndKeepsHiddenNames) {
  test::TempDir dir;
  fs::create_directory(dir / "sub");
  test::write_file(dir / ".hidden", "");
  test::write_file(dir / "plain.txt", "");
  const bool linked = make_link(dir / "sub", dir / "link", true);

  auto reader = FolderReader::open(dir.path());
  ASSERT_TRUE(reader) << reader.error().full();
  std::set<std::pair<std::string, FileKind>> seen;
  FolderEntry entry;
  while (reader->next(entry)) {
    FileKind kind = entry.kind;
    if (kind == FileKind::Other) kind = (*file_info(dir / std::string(entry.name), false))->kind;
    seen.emplace(std::string(entry.name), kind);
  }
  EXPECT_FALSE(reader->error());
  std::set<std::pair<std::string, FileKind>> expected{
      {".hidden", FileKind::File}, {"plain.txt", FileKind::File}, {"sub", FileKind::Folder}};
  if (linked) expected.emplace("link", FileKind::Link);
  EXPECT_EQ(seen, expected);

  // The listing is of the folder opened, which final_path names; a link in
  // its place is refused when asked.
  auto sub = FolderReader::open(dir / "sub", {.follow_links = false});
  ASSERT_TRUE(sub) << sub.error().full();
  EXPECT_EQ(sub->final_path().value(), canonical_path(dir / "sub").value());
  if (linked) {
    EXPECT_FALSE(FolderReader::open(dir / "link", {.follow_links = false}));
    auto through = FolderReader::open(dir / "link");
    ASSERT_TRUE(through) << through.error().full();
    EXPECT_EQ(through->final_path().value(), canonical_path(dir / "sub").value());
  }

  auto missing = FolderReader::open(dir / "none");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(FolderReader::open(dir / "plain.txt"));
  EXPECT_FALSE(FolderReader::open(dir / "plain.txt", {.follow_links = false}));
}

TEST(FileApi, AtomicSaveReplacesAFileAReaderHoldsOpen) {
  test::TempDir dir;
  const fs::path path = dir / "config.json";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  auto reader = File::open_read(path);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(write_file_atomic(path, "new")) << "saved under a reader";
  EXPECT_EQ(read_back(*reader), "old");
  EXPECT_EQ(test::read_file(path), "new");
  // Nothing but the file itself is left in the folder; on Windows the old
  // file, deleted, may show until its reader lets go.
  auto entries = [&] { return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()); };
  if (platform_name() != "windows") {
    EXPECT_EQ(entries(), 1);
  }
  *reader = File();
  EXPECT_EQ(entries(), 1);
}

TEST(FileApi, AtomicSaveRemovesTemporariesAKilledWriterLeft) {
  test::TempDir dir;
  fs::path file = dir / "config.json";
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {".config.json.tmp-0123456789ab", true},
      {".config.json.tmp-ffffffffffff", true},
      {".config.json.tmp-0123456789AC", false},  // not a name this writer makes (apart in any case)
      {".config.json.tmp-0123456789a", false},
      {".config.json.tmp-0123456789abc", false},
      {".other.json.tmp-0123456789ab", false},
      {"config.json.tmp-0123456789ab", false},
  };
  for (const auto& c : cases) test::write_file(dir / c.name, "{\"token\":\"secret\"}");
  // One that a live writer holds stays.
  fs::path held = dir / ".config.json.tmp-aaaaaaaaaaaa";
  test::write_file(held, "in flight");
  auto holder = File::open_read(held);
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->lock(false), true);

  ASSERT_TRUE(write_file_atomic(file, "new"));
  EXPECT_EQ(test::read_file(file), "new");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(held));
  *holder = File();
  ASSERT_TRUE(write_file_atomic(file, "newer"));
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
}

// Every spelling of an existing path gives one canonical path; nothing there
// is a failure with the system's own code.
TEST(FileApi, CanonicalPathsOfSpellingsAndMissingPaths) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "b");
  auto plain = canonical_path(dir / "a");
  ASSERT_TRUE(plain.has_value()) << plain.error().full();
  // libstdc++ reads no root name in Windows' "\\?\C:\..." (CanonicalPathWin32).
  if (platform_name() != "windows") {
    EXPECT_TRUE(plain->is_absolute());
  }
  for (const fs::path& spelling : {dir / "a" / ".", dir / "a" / "b" / "..", dir / "." / "a"}) {
    auto got = canonical_path(spelling);
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_EQ(*got, *plain);
  }
  auto missing = canonical_path(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().full().find("(os error 2)"), std::string::npos) << missing.error().full();
}

}  // namespace
}  // namespace tc::platform
