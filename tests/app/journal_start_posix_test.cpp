// `run` over a history that does not fit in the memory it may use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "journal_start_fixture.h"

namespace tc {
namespace {

namespace fs = std::filesystem;
using journal_start::Home;

constexpr std::uint64_t kMemoryLimit = std::uint64_t{1} << 30;

// The answers from "commands.jsonl" never hold the history in memory: here
// its middle is a run of zeros, as a crash can leave, twice as long as the
// memory the connector is allowed (the heap, mappings and stacks together).
TEST(JournalStart, AHistoryLargerThanTheConnectorsMemoryIsStillAnswered) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory does not fit under a limit";
#endif
  const fs::path prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "no prlimit";
  test::FakeWorkbench fake;
  Home home(fake);
  test::write_file(home.paths.commands, journal_start::status_line("cmd-done", 5, "running") +
                                            journal_start::status_line("cmd-done", 5, "completed") +
                                            journal_start::status_line("cmd-cut", 7, "running"));
  fs::resize_file(home.paths.commands, fs::file_size(home.paths.commands) + 2 * kMemoryLimit);
  std::ofstream(home.paths.commands, std::ios::app | std::ios::binary)
      << "\n"
      << journal_start::status_line("cmd-late", 6, "running") << journal_start::status_line("cmd-late", 6, "completed");

  test::RunOptions o;
  o.launcher = {prlimit.string(), "--data=" + std::to_string(kMemoryLimit), "--"};
  auto r = home.run(
      fake,
      Json::array({journal_start::expect_closed("cmd-cut"), journal_start::start_message(5, "cmd-done"),
                   journal_start::expect_frame(R"("connector_command_id":"cmd-done","status":"completed")"),
                   journal_start::start_message(6, "cmd-late"),
                   journal_start::expect_frame(R"("connector_command_id":"cmd-late","status":"completed")")}),
      o);
  fs::remove(home.paths.commands);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(home.expectations_failed()) << test::read_file(home.ws_log);
}

}  // namespace
}  // namespace tc
