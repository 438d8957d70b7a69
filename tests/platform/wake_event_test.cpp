#include "platform/wake_event.h"

#include <gtest/gtest.h>

#include <thread>

namespace tc::platform {
namespace {

TEST(WakeEvent, WakeUpsFoldIntoOneAndAreTakenOnce) {
  WakeEvent event;
  ASSERT_TRUE(event.ok());
  EXPECT_FALSE(event.consume());
  event.wake();
  event.wake();
  EXPECT_TRUE(event.consume());
  EXPECT_FALSE(event.consume());
  // A wake-up after a consume is seen again, also from another thread.
  std::thread([&event] { event.wake(); }).join();
  EXPECT_TRUE(event.consume());
  EXPECT_FALSE(event.consume());
}

}  // namespace
}  // namespace tc::platform
