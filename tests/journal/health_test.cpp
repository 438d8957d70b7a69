/*
 * Feeds a JournalHealth failed and written calls for three paths and checks failing(), cause() and
 * the lines sent to stderr. Each file's state is kept by itself, and the whole counts as failing
 * until the last failing file has been written.
 */
#include "journal/health.h"

#include <gtest/gtest.h>

#include "support/capture_stderr.h"

namespace tc {
using namespace tc::journal;
namespace {

// Two journal files failing and recovering in turn make one episode, told
// once at each end; a file outside the journal's folder does not count.
TEST(JournalHealth, OneLineAtEachEndOfAnEpisodeWhateverFailsBetween) {
  JournalHealth health;
  const std::filesystem::path events = "/c/reliability/events.jsonl", acks = "/c/reliability/acks.log",
                              session = "/c/tasks/7/session.jsonl";
  test::StderrCapture err;
  health.failed(session, Error("No space left on device (os error 28)"));
  EXPECT_FALSE(health.failing());
  health.written(events);
  health.failed(acks, Error("Operation not permitted (os error 1)"));
  health.failed(events, Error("No space left on device (os error 28)"));
  health.failed(acks, Error("again"));
  EXPECT_TRUE(health.failing(events));
  // The cause is the first failure of the file that began the episode; the later "again" for the
  // same file does not replace it.
  EXPECT_EQ(health.cause(), "/c/reliability/acks.log: Operation not permitted (os error 1)");
  health.written(acks);
  EXPECT_TRUE(health.failing());
  EXPECT_FALSE(health.failing(acks));
  // With acks.log written again, the cause moves on to the file that still fails.
  EXPECT_EQ(health.cause(), "/c/reliability/events.jsonl: No space left on device (os error 28)");
  health.written(events);
  EXPECT_FALSE(health.failing());
  EXPECT_EQ(health.cause(), "");
  EXPECT_EQ(err.lines(), (std::vector<std::string>{
                             "the journal cannot be written (/c/reliability/acks.log: Operation not permitted (os "
                             "error 1)); tasks are answered as failed until it can be written again",
                             "the journal can be written again"}));
}

}  // namespace
}  // namespace tc
