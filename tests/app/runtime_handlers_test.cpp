/*
 * Calls the handlers for runtime.probe and runtime.set directly and reads what they send from the
 * receiving end of an in-process link. Shared configuration starts equal to the saved file, so a
 * test can check that memory and file change together or not at all. A set logs to standard error,
 * replies once, and after a kept switch also sends a heartbeat with a fresh status. A failed
 * switch is reported in the reply, while a handler returns an error when the link is closed.
 */
#include <gtest/gtest.h>

#include "app/runtime_handlers.h"
#include "common/json.h"
#include "support/runtime_sandbox.h"
#include "support/capture_stderr.h"

namespace tc {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

struct RuntimeHandlers : ::testing::Test {
  test::RuntimeSandbox box;
  fs::path config_path = box.dir / "config.json";
  server::LinkEnds ends = server::make_connector_link();
  config::RuntimeConfig previous{"codex-cli", "/opt/codex", {"--x"}, {{"K", "V"}}, "chat", "default"};
  std::unique_ptr<config::SharedConfig> shared;
  int probes = 0;
  // Counts its calls and answers "probed", which tells a status obtained here from the "ready"
  // that the switch finds by its own check. It captures the fixture, so it must not outlive it.
  server::RuntimeProbe probe = [this](const config::ConnectorConfig& c) {
    ++probes;
    return Json{{"provider", c.runtime.provider}, {"status", "probed"}};
  };

  RuntimeHandlers() {
    config::ConnectorConfig config = config::default_connector_config();
    config.device_id = "dev-1";
    config.runtime = previous;
    // Saved before the shared configuration is built, so that both begin with `previous`.
    EXPECT_TRUE(config::save_config(config_path, config));
    shared = std::make_unique<config::SharedConfig>(config_path, config);
  }
  std::vector<Json> sent() {
    std::vector<Json> out;
    // Draining empties the queue, so each call returns just the messages sent since the last one.
    for (auto& m : ends.receiver.drain()) out.push_back(*parse_json(m.json_text));
    return out;
  }
  config::RuntimeConfig stored() { return config::load_config(config_path).value().runtime; }
  // The plain lines and the phases of the trace lines, for one request id.
  static Strings lines_of(const test::StderrCapture& err, const std::string& request_id) {
    Strings out;
    for (const auto& l : err.lines()) {
      // Plain lines are kept whatever request they belong to, as they carry no id to filter by.
      if (!l.starts_with("connector_trace")) {
        out.push_back(l);
        continue;
      }
      auto at = l.find(" command_id=" + request_id + " phase=");
      // Skips the six characters of "phase=", so "... command_id=r1 phase=runtime_set_failed x"
      // becomes "trace runtime_set_failed x". Trace lines of other requests are dropped.
      if (at != std::string::npos) out.push_back("trace " + l.substr(l.find("phase=") + 6));
    }
    return out;
  }
};

TEST_F(RuntimeHandlers, ProbeRepliesWithTheStatus) {
  // The request id is a number here, and the reply carries an empty string instead of 5.
  ASSERT_TRUE(app::handle_runtime_probe(shared->snapshot(), ends.link, Json{{"type", "runtime.probe"}, {"request_id", 5}},
                                   probe));
  auto replies = sent();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(dump_compact(replies[0]),
            R"({"type":"workspace.response","request_id":"","ok":true,"payload":{"provider":"codex-cli","status":"probed"}})");
}

TEST_F(RuntimeHandlers, SetWithoutProviderChangesNothing) {
  // Null stands for leaving the key out, and 42 for a value that is not a string. Both must count
  // as a missing provider.
  for (const Json& provider : {Json(nullptr), Json(42)}) {
    Json message = {{"type", "runtime.set"}, {"request_id", "r1"}};
    if (!provider.is_null()) message["provider"] = provider;
    test::StderrCapture err;
    // The handler succeeds although the switch fails: the failure travels in the reply.
    ASSERT_TRUE(app::handle_runtime_set(*shared, ends.link, message, probe));
    EXPECT_EQ(lines_of(err, "r1"),
              (Strings{"trace runtime_set_requested provider=<missing> cli=local runtime current_provider=codex-cli",
                       "runtime switch requested: provider=<missing> cli=local runtime current_provider=codex-cli",
                       "trace runtime_set_failed provider=<missing> cli=local runtime error=runtime.set missing provider",
                       "runtime switch failed: provider=<missing> cli=local runtime error=runtime.set missing provider"}));
    auto replies = sent();
    ASSERT_EQ(replies.size(), 1u);  // no status message
    EXPECT_EQ(dump_compact(replies[0]),
              R"({"type":"workspace.response","request_id":"r1","ok":false,"reason":"runtime.set missing provider"})");
  }
  EXPECT_EQ(shared->snapshot().runtime, previous);
  EXPECT_EQ(stored(), previous);
  // The probe serves the heartbeat, which a failed switch does not send.
  EXPECT_EQ(probes, 0);
}

TEST_F(RuntimeHandlers, KeptSwitchIsSavedRepliedAndAnnounced) {
  box.program("deepseek-tui", {0, "deepseek-tui 0.8.40\n"});
  test::StderrCapture err;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(app::handle_runtime_set(*shared, ends.link, Json{{"request_id", "r2"}, {"provider", " DeepSeek "}}, probe));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "runtime provider set to deepseek-tui\n");
  config::RuntimeConfig now{"deepseek-tui", std::nullopt, {}, {}, "exec", "full-access"};
  EXPECT_EQ(shared->snapshot().runtime, now);
  EXPECT_EQ(stored(), now);

  auto replies = sent();
  // The reply comes first and the heartbeat second. The reply holds the status from the switch's
  // own check, the heartbeat the one from the injected probe.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["type"], "workspace.response");
  EXPECT_EQ(replies[0]["ok"], true);
  EXPECT_EQ(replies[0]["payload"]["status"], "ready");
  EXPECT_EQ(replies[1]["type"], "heartbeat");
  EXPECT_EQ(replies[1]["runtime_status"], (Json{{"provider", "deepseek-tui"}, {"status", "probed"}}));
  EXPECT_EQ(probes, 1);
  auto lines = lines_of(err, "r2");
  // Request and completion are each logged twice, first as a trace line and then as a plain one,
  // so the last index is the plain completion.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "trace runtime_set_requested provider=deepseek cli=DeepSeek-TUI current_provider=codex-cli");
  EXPECT_EQ(lines[3],
            "runtime switch completed: provider=deepseek-tui cli=DeepSeek-TUI status=ready command_configured=false");
}

TEST_F(RuntimeHandlers, SwitchToARuntimeThatIsNotReadyIsUndone) {
  test::StderrCapture err;
  testing::internal::CaptureStdout();
  // No DeepSeek program is in the sandbox, so the switch is saved, found not ready and rolled back
  // in memory and file.
  ASSERT_TRUE(app::handle_runtime_set(*shared, ends.link, Json{{"request_id", "r3"}, {"provider", "deepseek-tui"}}, probe));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(shared->snapshot().runtime, previous);
  EXPECT_EQ(stored(), previous);
  auto replies = sent();
  // A single message: the undone switch gets its reply but no heartbeat.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["ok"], false);
  EXPECT_TRUE(replies[0]["reason"].get<std::string>().starts_with("DeepSeek-TUI runtime was not found.")) << replies[0];
  EXPECT_TRUE(lines_of(err, "r3").back().starts_with("runtime switch failed: provider=deepseek-tui cli=DeepSeek-TUI error="));
}

TEST_F(RuntimeHandlers, LostConnectionIsTheOnlyError) {
  box.program("deepseek-tui", {0, "deepseek-tui 0.8.40\n"});
  // Closed before the call, so the switch can still be made and saved, and it is the sending
  // afterwards that fails.
  ends.receiver.close();
  test::StderrCapture quiet;
  testing::internal::CaptureStdout();
  auto set = app::handle_runtime_set(*shared, ends.link, Json{{"provider", "deepseek-tui"}}, probe);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().plain(), "connector websocket writer stopped");
  EXPECT_EQ(stored().provider, "deepseek-tui");  // the switch itself stands
  // A probe changes nothing, but its reply needs the same link and fails in the same way.
  EXPECT_FALSE(app::handle_runtime_probe(shared->snapshot(), ends.link, Json::object(), probe));
}

}  // namespace
}  // namespace tc
