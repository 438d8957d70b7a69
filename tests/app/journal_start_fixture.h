// A connector home whose journals the tests write before `run` starts on
// them, and the fake workbench's script for one connection.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "journal/state.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"

namespace tc::journal_start {

// Builds one connector's directory with its configuration and journal paths, scripts the fake
// workbench for a single connection, and runs the built connector once against it. A test
// constructs the home, writes journal files under `paths`, then calls `run`. The connection is
// recorded in `ws_log`, and both readers work from that log, so they are meant for after the run.
// The free functions build the journal lines, messages and expectations that the tests put on
// either side.
struct Home {
  test::TempDir dir;
  std::filesystem::path config = dir / "conf" / "config.json";
  std::filesystem::path ws_log = dir / "ws-events.jsonl";
  journal::JournalPaths paths = journal::journal_paths(dir / "conf" / "reliability");

  explicit Home(const test::FakeWorkbench& fake) {
    Json c = {{"server_url", fake.base_url()}, {"device_id", "dev-1"}, {"token", "tok"}, {"workspaces", Json::array()}};
    test::write_file(config, dump_pretty(c));
  }

  // One connection: journal.sync answered, then `steps`, then closed.
  test::RunResult run(test::FakeWorkbench& fake, Json steps, test::RunOptions options = {}) {
    // `steps` is a copy, so the caller's array stays as it was; it must be an array for the close
    // to be appended.
    steps.push_back({{"op", "close"}, {"code", 1000}});
    fake.set_script(Json{{"websocket",
                          {{"log", test::host_path(ws_log)},
                           {"replies", {{"journal.sync", Json::array({{{"type", "journal.sync.result"}}})}}},
                           {"steps", steps}}}});
    return test::run_connector(dir.path(), {"--config", config.string(), "run", "--once"}, options);
  }
  bool expectations_failed() const { return test::read_file(ws_log).find("\"expect_failed\"") != std::string::npos; }
  std::vector<Json> sent_messages() const {
    std::vector<Json> out;
    const std::string log = test::read_file(ws_log);
    // Only lines ended by a newline are parsed, so a last line still being written is left out.
    for (std::size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
      auto e = parse_json(std::string_view(log).substr(pos, end - pos));
      // Frames that are not text, such as pongs and closes, carry no message to parse.
      if (!e || e->value("event", "") != "frame" || e->value("opcode", "") != "text") continue;
      if (auto m = parse_json((*e)["data"].get<std::string>())) out.push_back(std::move(*m));
    }
    return out;
  }
};

inline Json expect_frame(const std::string& contains) { return {{"op", "expect"}, {"contains", contains}}; }

// A line of "commands.jsonl" as the connector writes it.
inline std::string status_line(const std::string& command_id, std::int64_t task_id, const std::string& status) {
  return dump_compact(Json{{"connector_command_id", command_id},
                           {"task_id", task_id},
                           {"status", status},
                           {"at", "2026-01-01T00:00:00+00:00"}}) +
         "\n";
}

// The replayed acknowledgement that closes an interrupted command.
inline Json expect_closed(const std::string& command_id) {
  return expect_frame(R"("connector_command_id":")" + command_id + R"(","status":"failed","created_at")");
}

// The fingerprint matches no workspace here, since the home configures none.
inline Json start_message(std::int64_t task_id, const std::string& command_id) {
  return {{"op", "json"},
          {"message",
           {{"type", "task.start"}, {"task_id", task_id}, {"connector_command_id", command_id},
            {"workspace_fingerprint", "sha256:p"}, {"prompt", "again"}}}};
}

}  // namespace tc::journal_start
