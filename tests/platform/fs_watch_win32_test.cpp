// The Windows watcher's own failures carry the system's message. Its batches
// run through the workspace watcher (tests/workspace/watcher_test.cpp).
#include <gtest/gtest.h>
#include <windows.h>

#include "common/text.h"
#include "platform/fs_watch.h"
#include "support/harness.h"

namespace tc::platform {
namespace {

TEST(FsWatchWin32, ARootThatCannotBeOpenedFailsWithTheSystemsMessage) {
  test::TempDir tmp;
  auto watcher = FsWatcher::create([](std::string_view) { return false; });
  ASSERT_TRUE(watcher) << watcher.error().full();
  auto missing = (*watcher)->watch_recursive(path_text(tmp.path() / "missing"));
  ASSERT_FALSE(missing);
  // The system's message for the code, not the C library's for an errno.
  EXPECT_EQ(missing.error().full(), system_os_error(ERROR_FILE_NOT_FOUND).full());
  ASSERT_TRUE((*watcher)->watch_recursive(path_text(tmp.path())));
}

}  // namespace
}  // namespace tc::platform
