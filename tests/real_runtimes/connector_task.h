// Tasks from the fake workbench run by the built connector on a real runtime,
// whose model calls the fake's model gateway answers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"
#include "support/process_census.h"
#include "support/real_runtimes.h"

namespace tc::test {

inline constexpr const char* kDeviceToken = "dev-TOKEN-4711";

struct ConnectorTask {
  FakeWorkbench fake;
  TempDir dir;
  std::filesystem::path config = dir / "conf" / "config.json";
  std::filesystem::path ws_log = dir / "ws-events.jsonl";
  std::filesystem::path project = dir / "project";
  Json gateway = Json{{"tasks", Json::object()}};
  Json steps = Json::array({{{"op", "expect"}, {"contains", "\"journal.sync\""}}});

  explicit ConnectorTask(const Json& runtime) {
    std::filesystem::create_directories(project);
    Json doc = {{"server_url", fake.base_url()},
                {"device_id", "dev-1"},
                {"device_label", "desk"},
                {"token", kDeviceToken},
                {"workspaces", Json::array({{{"label", "project"}, {"path", project.string()},
                                             {"fingerprint", "sha256:p"}}})},
                {"runtime", runtime}};
    write_file(config, dump_pretty(doc));
  }

  // The gateway's turns for the task whose prompt holds `marker`.
  void script(const std::string& marker, Json turns) { gateway["tasks"][marker] = std::move(turns); }

  void start(std::int64_t task_id, const std::string& command, const std::string& prompt, Json extra = Json::object()) {
    Json m = {{"type", "task.start"}, {"task_id", task_id}, {"connector_command_id", command},
              {"workspace_fingerprint", "sha256:p"}, {"prompt", prompt}};
    m.update(extra);
    steps.push_back({{"op", "json"}, {"message", m}});
  }
  void cancel(std::int64_t task_id, const std::string& command) {
    steps.push_back({{"op", "json"},
                     {"message", {{"type", "task.cancel"}, {"task_id", task_id}, {"connector_command_id", command}}}});
  }
  void wait_for(const std::string& text, int timeout_ms = 90000) {
    steps.push_back({{"op", "expect"}, {"contains", text}, {"timeout_ms", timeout_ms}});
  }
  // Until the command's closing acknowledgement, whatever its status.
  void wait_for_end(const std::string& command) {
    Json any = Json::array();
    for (const char* status : {"completed", "failed", "cancelled"})
      any.push_back("\"connector_command_id\":\"" + command + "\",\"status\":\"" + status + "\"");
    steps.push_back({{"op", "expect"}, {"contains_any", any}, {"timeout_ms", 120000}});
  }
  void pause(int ms) { steps.push_back({{"op", "sleep"}, {"ms", ms}}); }
  // Until the runtime's side made this file (a tool ran).
  void wait_for_file(const std::filesystem::path& file, int timeout_ms = 90000) {
    steps.push_back({{"op", "await_file"}, {"path", host_path(file)}, {"timeout_ms", timeout_ms}});
  }

  // Runs `run --once` until the script closes the connection. Outside
  // traffic of the runtimes goes through the fake as their proxy, which
  // records it and refuses it.
  RunResult run() {
    steps.push_back({{"op", "close"}, {"code", 1000}});
    fake.set_script(Json{{"websocket", {{"log", host_path(ws_log)}, {"steps", steps}}}, {"gateway", gateway}});
    RunOptions o;
    o.timeout_seconds = 280;
    std::string proxy = fake.base_url();
    o.env = {{"HTTPS_PROXY", proxy}, {"HTTP_PROXY", proxy}, {"https_proxy", proxy}, {"http_proxy", proxy},
             {"ALL_PROXY", proxy}, {"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1,localhost"}};
    auto r = run_connector(dir.path(), {"--config", config.string(), "run", "--once"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(log_events("expect_failed").size(), 0u) << read_file(ws_log) << "\n" << r.err;
    EXPECT_EQ(r.out.find(kDeviceToken), std::string::npos);
    EXPECT_EQ(r.err.find(kDeviceToken), std::string::npos);
    return r;
  }

  std::vector<Json> log_events(const std::string& kind) const {
    std::vector<Json> out;
    std::istringstream lines(read_file(ws_log));
    for (std::string line; std::getline(lines, line);)
      if (auto v = parse_json(line); v && v->value("event", "") == kind) out.push_back(*v);
    return out;
  }
  std::vector<Json> sent() const {
    std::vector<Json> out;
    for (auto& e : log_events("frame"))
      if (e["opcode"] == "text")
        if (auto m = parse_json(e["data"].get<std::string>())) out.push_back(*m);
    return out;
  }
  // The task event payloads of one command, in order.
  std::vector<Json> payloads(const std::string& command) const {
    std::vector<Json> out;
    for (auto& m : sent())
      if (m["type"] == "task.event" && m["payload"].value("connector_command_id", "") == command)
        out.push_back(m["payload"]);
    return out;
  }
  // The status of the command's closing acknowledgement, else of its last
  // one: the fake acknowledges nothing, so replay may send an earlier
  // acknowledgement again after the closing one.
  std::string final_status(const std::string& command) const {
    std::string status;
    for (auto& m : sent())
      if (m["type"] == "task.command.ack" && m.value("connector_command_id", "") == command) {
        status = m.value("status", "");
        if (status == "completed" || status == "failed" || status == "cancelled") break;
      }
    return status;
  }
  // Everything the command showed in the main view, one text per event.
  std::string main_view(const std::string& command) const {
    std::string text;
    for (auto& p : payloads(command))
      if (p.value("visibility", "") == "main") text += p.value("content", "") + "\n";
    return text;
  }
  // Bodies of the model calls that reached the gateway.
  std::vector<Json> model_calls(const std::string& path) const {
    std::vector<Json> out;
    for (auto& r : fake.requests())
      if (r["path"] == path)
        if (auto body = parse_json(r["body"].get<std::string>())) out.push_back(std::move(r)), out.back()["json"] = *body;
    return out;
  }

  // No request left 127.0.0.1: nothing came to the fake as a proxy.
  void expect_only_local_traffic() const {
    for (auto& r : fake.requests()) {
      EXPECT_NE(r["method"], "CONNECT") << r["target"];
      EXPECT_FALSE(r["proxied"].get<bool>()) << r["target"];
    }
  }
};

// Two tasks of one task id, the second resuming the first's runtime
// session; each turn pair writes its file (one.txt, two.txt) and answers.
inline void expect_both_tasks_write(ConnectorTask& task, std::int64_t task_id, const Json& write_one,
                                    const Json& write_two, const Json& second_extra = Json::object()) {
  task.script("MARK-ONE", Json::array({write_one, {{"text", "wrote one.txt"}}}));
  task.script("MARK-TWO", Json::array({write_two, {{"text", "wrote two.txt"}}}));
  task.start(task_id, "cmd-one", "create one.txt MARK-ONE");
  task.wait_for_end("cmd-one");
  task.start(task_id, "cmd-two", "now two.txt MARK-TWO", second_extra);
  task.wait_for_end("cmd-two");
  auto r = task.run();
  for (const char* command : {"cmd-one", "cmd-two"})
    EXPECT_EQ(task.final_status(command), "completed") << command << "\n" << task.main_view(command);
  EXPECT_EQ(read_file(task.project / "one.txt"), "one");
  EXPECT_EQ(read_file(task.project / "two.txt"), "two") << task.main_view("cmd-two");
  EXPECT_NE(task.main_view("cmd-one").find("wrote one.txt"), std::string::npos) << task.main_view("cmd-one");
  EXPECT_NE(task.main_view("cmd-two").find("wrote two.txt"), std::string::npos) << task.main_view("cmd-two");
  task.expect_only_local_traffic();
}

// A task whose tool call starts a long shell command, cancelled once
// `started` shows in its events and the command wrote started.txt: it ends
// cancelled with no process of its runtime left behind.
inline void expect_cancel_ends_the_tree(ConnectorTask& task, std::int64_t task_id, const Json& slow_turn,
                                        const std::string& started) {
  task.script("MARK-SLOW", Json::array({slow_turn, {{"text", "too late"}}}));
  task.start(task_id, "cmd-slow", "wait MARK-SLOW");
  task.wait_for(started);
  task.wait_for_file(task.project / "started.txt");
  task.pause(1500);  // into the tool's sleep
  task.cancel(task_id, "cmd-slow");
  task.wait_for_end("cmd-slow");
  auto r = task.run();
  EXPECT_EQ(task.final_status("cmd-slow"), "cancelled");
  EXPECT_TRUE(std::filesystem::exists(task.project / "started.txt")) << "the tool ran before the cancel";
  EXPECT_EQ(processes_left_in(task.project), std::vector<std::string>{});
  EXPECT_EQ(task.main_view("cmd-slow").find("too late"), std::string::npos);
}

// On Windows Claude Code runs it through the Git Bash stand-in
// (support/programs/bash.cpp), which writes started.txt and sleeps alike.
inline constexpr const char* kSlowCommand = "echo started > started.txt; sleep 120";

}  // namespace tc::test
