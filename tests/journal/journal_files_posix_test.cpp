// What the journal's files look like to other users, which only Linux
// says with modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"
#include "journal/journal.h"
#include "support/harness.h"

namespace tc {
namespace {

using test::TempDir;

TEST(JournalAppendModes, FilesAreTheUsersAloneAndAReadOnlyFolderFailsWithContext) {
  TempDir dir;
  auto path = dir / "a/reliability/events.jsonl";
  ASSERT_TRUE(journal::append_line(path, "plain"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::create_directories(dir / "ro");
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes anyway
    auto ro = journal::append_json_line(dir / "ro/command-acks.jsonl", Json::object());
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().plain(), "failed to open journal " + (dir / "ro/command-acks.jsonl").string());
    EXPECT_EQ(ro.error().causes().size(), 1u);
  }
}

// A journal file stays open between appends; one removed with its folder is
// made again. On Windows a removed file that is still open keeps its name
// (and its folder) until it is closed: Wine shows only that.
TEST(JournalAppendModes, AFileRemovedWithItsFolderIsMadeAgain) {
  TempDir dir;
  auto path = dir / "reliability/acks.log";
  ASSERT_TRUE(journal::append_line(path, "a"));
  std::filesystem::remove_all(dir / "reliability");
  ASSERT_TRUE(journal::append_line(path, "c"));
  EXPECT_EQ(test::read_file(path), "c\n");
}

}  // namespace
}  // namespace tc
