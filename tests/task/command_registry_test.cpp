/*
 * Drives a command registry through its public calls and checks which task and process a command
 * id maps to, whether it counts as cancelled, and which pids get killed. Most tests replace the
 * kill and the wait with callables, so attempts are counted without touching a real process.
 * Registration, cancel mark and process entry are separate pieces of state: dropping the
 * registration leaves the mark, and a cancel leaves the process entry. A cancel and the recording
 * of a process may come in either order, and whichever comes second must do the kill.
 */
#include <gtest/gtest.h>

#include <thread>

#include "server/link.h"
#include "task/command_registry.h"
#include "task/connector_state.h"
#include "platform/process_text.h"

namespace tc {
using namespace tc::task;
namespace {

// Counts kill attempts and waits; fails the first `failures` attempts.
struct KillScript {
  int failures = 0;
  std::vector<std::uint32_t> kills;
  std::vector<std::chrono::milliseconds> waits;
  // Both callables capture this, so the script must stay alive and in place while the registry is
  // used. In return, a field changed after make() still takes effect on the next kill.
  CommandRegistry make() {
    return CommandRegistry(
        [this](std::uint32_t pid) -> Result<void> {
          kills.push_back(pid);
          // The pid is pushed before the test, so the size is the number of this attempt. With
          // failures = 2, attempts 1 and 2 fail and attempt 3 (3 <= 2 is false) succeeds.
          if (static_cast<int>(kills.size()) <= failures) return fail(Error("os detail").context(platform::taskkill_failure_message(128)));
          return {};
        },
        [this](std::chrono::milliseconds d) { waits.push_back(d); });
  }
};

TEST(CommandRegistry, RegistrationKeepsTheFirstTaskAndUnregisterKeepsTheMark) {
  CommandRegistry reg;
  EXPECT_TRUE(reg.register_command("c1", 5));
  EXPECT_FALSE(reg.register_command("c1", 6));
  EXPECT_EQ(reg.task_of("c1"), 5);
  reg.unregister_command("nobody");  // nothing registered: nothing changes
  EXPECT_TRUE(reg.is_active("c1"));

  // No process is recorded for c1, so the outcome equals a default one; the cancel still leaves
  // its mark, which the checks below rely on.
  EXPECT_EQ(reg.cancel_command("c1"), CancelOutcome{});
  reg.unregister_command("c1");
  EXPECT_FALSE(reg.is_active("c1"));
  EXPECT_EQ(reg.task_of("c1"), std::nullopt);
  EXPECT_TRUE(reg.is_cancel_requested("c1"));
  EXPECT_TRUE(reg.register_command("c1", 7));
  // The mark belongs to the command id and not to one registration, so registering c1 again under
  // task 7 does not clear it.
  EXPECT_TRUE(reg.is_cancel_requested("c1"));

  // Cancelled before its start arrives.
  EXPECT_FALSE(reg.cancel_command("early").process_found);
  EXPECT_TRUE(reg.is_cancel_requested("early"));
}

// A stopping connector: every command counts as cancelled, what is recorded
// is killed once, and a process recorded later is killed at once.
TEST(CommandRegistry, StopAllKillsWhatRunsAndWhatStartsLater) {
  KillScript script;
  CommandRegistry reg = script.make();
  reg.register_command("c1", 1);
  reg.record_process("c1", 41);
  reg.register_command("c2", 2);
  EXPECT_FALSE(reg.is_cancel_requested("c2"));
  reg.stop_all();
  EXPECT_TRUE(reg.is_stopping());
  EXPECT_TRUE(reg.is_cancel_requested("c2"));
  EXPECT_TRUE(reg.is_cancel_requested("never-seen"));
  EXPECT_EQ(script.kills, std::vector<std::uint32_t>{41});
  reg.record_process("c2", 42);
  EXPECT_EQ(script.kills, (std::vector<std::uint32_t>{41, 42}));
  // Stopping kills processes but drops no registration, so both commands still count as active.
  EXPECT_EQ(reg.active_count(), 2u);
}

TEST(CommandRegistry, KillAttemptsTable) {
  struct Case {
    // Three attempts are the ceiling: 2 failures end in success on the third, while 5 failures
    // give up after the third and report an error. That error is the outer context text, without
    // the inner "os detail".
    int failures;
    std::size_t kills, waits;
    std::optional<std::string> error;
  } cases[] = {
      {0, 1, 0, std::nullopt},
      {2, 3, 2, std::nullopt},
      {5, 3, 2, "taskkill exited with exit code: 128"},
  };
  for (const auto& c : cases) {
    KillScript script{c.failures};
    CommandRegistry reg = script.make();
    reg.register_command("c", 1);
    auto guard_scope = [&] {
      reg.record_process("c", 4242);
      return reg.cancel_command("c");
    };
    CancelOutcome out = guard_scope();
    EXPECT_TRUE(out.process_found);
    EXPECT_EQ(out.pid, 4242u);
    EXPECT_EQ(out.kill_error, c.error);
    EXPECT_EQ(script.kills.size(), c.kills) << c.failures;
    // Waits fall between attempts only, so 3 attempts give 2 waits of 500 ms and a first-time
    // success gives none.
    EXPECT_EQ(script.waits, std::vector<std::chrono::milliseconds>(c.waits, std::chrono::milliseconds(500)));
    EXPECT_EQ(reg.process_of("c"), 4242u);  // the adapter's guard forgets it
  }
}

TEST(CommandRegistry, RepeatedCancelKillsAgainAndTrackingACancelledCommandKillsAtOnce) {
  KillScript script;
  CommandRegistry reg = script.make();
  reg.record_process("c", 10);
  reg.cancel_command("c");
  reg.cancel_command("c");
  EXPECT_EQ(script.kills, (std::vector<std::uint32_t>{10, 10}));

  script.failures = 100;  // the immediate kill's failure is ignored
  reg.cancel_command("late");
  script.kills.clear();
  reg.record_process("late", 11);
  // Clearing the list also restarts the attempt count, so this kill is attempt 1 and fails (1 <=
  // 100). The single entry shows that the immediate kill is not retried, unlike the one made by a
  // cancel.
  EXPECT_EQ(script.kills, (std::vector<std::uint32_t>{11}));
  EXPECT_EQ(reg.process_of("late"), 11u);
  reg.unregister_command_process("late");
  EXPECT_EQ(reg.process_of("late"), std::nullopt);
}

TEST(CommandRegistry, GuardForgetsTheProcessOnEveryWayOut) {
  auto state = make_connector_state(journal::journal_paths("/nonexistent"), "r", 1);
  {
    auto guard = track_runtime_process(*state, "c", 99);
    EXPECT_EQ(state->command_registry.process_of("c"), 99u);
    // Moving a guard hands over the duty to forget the process; the move itself must leave the
    // entry in place until the new owner goes out of scope.
    auto moved = std::move(guard);
    EXPECT_EQ(state->command_registry.process_of("c"), 99u);
  }
  EXPECT_EQ(state->command_registry.process_of("c"), std::nullopt);
  {
    auto guard = track_runtime_process(*state, "c", 98);
    state->command_registry.unregister_command("c");
    guard.release();  // already gone: nothing changes
    guard.release();
  }
  {
    // The registration is made after this object exists, and leaving the block still removes it.
    CommandRegistration registration(state->command_registry, "r1");
    state->command_registry.register_command("r1", 3);
  }
  EXPECT_FALSE(state->command_registry.is_active("r1"));
}

TEST(CommandRegistry, CancelTaskCommandsInCommandOrderWithoutChangingTheMap) {
  KillScript script;
  CommandRegistry reg = script.make();
  EXPECT_TRUE(reg.cancel_task_commands(5).empty());
  reg.register_command("zeta", 5);
  reg.register_command("alpha", 5);
  reg.register_command("other", 6);
  reg.record_process("zeta", 77);
  auto out = reg.cancel_task_commands(5);
  // A command without a process is listed too, with process_found false. The order follows the
  // command ids, since zeta was registered before alpha.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "alpha");
  EXPECT_FALSE(out[0].second.process_found);
  EXPECT_EQ(out[1].first, "zeta");
  EXPECT_EQ(out[1].second.pid, 77u);
  EXPECT_EQ(reg.task_of("alpha"), 5);
  EXPECT_FALSE(reg.is_cancel_requested("other"));
}

// The run noticed the cancel mark first, ended its process and released it:
// the cancel finds nothing left to kill, which is a stop, not a failed kill.
TEST(CommandRegistry, AProcessTheRunAlreadyEndedCountsAsStopped) {
  CommandRegistry* self = nullptr;
  int kills = 0;
  // The callable needs the registry that is still being built, so it captures the pointer by
  // reference and the pointer is set before any cancel. It calls back into the registry during a
  // kill, so a plain lock held across the kill and also taken by the unregister call would
  // deadlock here.
  CommandRegistry reg(
      [&](std::uint32_t) -> Result<void> {
        ++kills;
        self->unregister_command_process("c");
        return fail("process 5 is not running");
      },
      [](auto) {});
  self = &reg;
  reg.record_process("c", 5);
  CancelOutcome outcome = reg.cancel_command("c");
  EXPECT_TRUE(outcome.process_found);
  EXPECT_EQ(outcome.kill_error, std::nullopt);
  // Once the process entry is gone the kill is not tried again, even though the attempt returned a
  // failure.
  EXPECT_EQ(kills, 1);
}

TEST(CommandRegistry, CancelAndTrackRacingAlwaysKill) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> kills{0};
    CommandRegistry reg([&](std::uint32_t) -> Result<void> { ++kills; return {}; }, [](auto) {});
    std::thread a([&] { reg.cancel_command("c"); });
    std::thread b([&] { reg.record_process("c", 5); });
    a.join();
    b.join();
    // Either the cancel finds the process or the recording finds the mark. Both may happen in one
    // round, so two kills are accepted and only zero is an error.
    EXPECT_GE(kills.load(), 1) << round;
  }
}

}  // namespace
}  // namespace tc
