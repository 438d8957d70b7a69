#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/harness.h"

namespace tc {
namespace {

TEST(DetachedThread, EveryBodyRunsToItsEndAndOwnsWhatItTook) {
  // Many short threads at once, each ending while the next is started: the
  // case that MinGW's own detached threads crash on under load.
  constexpr int kThreads = 64;
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kThreads; ++i) {
    auto owned = std::make_unique<int>(i);  // a body that cannot be copied
    platform::start_detached([ended, owned = std::move(owned)] {
      if (*owned >= 0) ended->fetch_add(1);
    });
  }
  EXPECT_TRUE(test::eventually([&] { return ended->load() == kThreads; }));
  EXPECT_TRUE(test::eventually([&] { return ended.use_count() == 1; }));  // each body was destroyed
}

}  // namespace
}  // namespace tc
