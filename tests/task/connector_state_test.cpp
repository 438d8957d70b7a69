/*
 * Checks that one connector state can be shared by eight threads without handing out a sequence
 * number twice or reporting the first send failure more than once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "task/connector_state.h"

namespace tc {
namespace {

TEST(ConnectorState, CountersAndFlagsAreSharedSafely) {
  auto state = task::make_connector_state(journal::journal_paths("/nonexistent/reliability"), "run-1", 42);
  EXPECT_EQ(state->events_path, std::filesystem::path("/nonexistent/reliability/events.jsonl"));
  EXPECT_EQ(state->commands_path.filename(), "commands.jsonl");
  EXPECT_EQ(state->take_seq(), 42u);
  std::vector<std::uint64_t> taken(8 * 1000);
  std::atomic<int> set_by{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes its own range of slots (thread 2 fills 2000 to 2999), so the vector
      // needs no lock.
      for (int i = 0; i < 1000; ++i) taken[static_cast<std::size_t>(t * 1000 + i)] = state->take_seq().value();
      if (state->mark_send_failed()) ++set_by;
    });
  for (auto& th : threads) th.join();
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  // 42 was taken before the threads started, so the smallest number left for them is 43.
  EXPECT_EQ(taken.front(), 43u);
  // Eight threads set the flag, but only the one that changed it gets true.
  EXPECT_EQ(set_by.load(), 1);
  EXPECT_TRUE(state->send_failed());
  // A new attempt starts clear even while the old state is still held.
  auto next = task::make_connector_state(state->paths(), "run-2", 1);
  EXPECT_FALSE(next->send_failed());
}

}  // namespace
}  // namespace tc
