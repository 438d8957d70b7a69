// The connector homes, scripts and waits that the tests of a runtime's
// processes through the built binary share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "support/connector_home.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"
#include "support/scripted_runtime.h"

namespace tc::runtime_processes {

namespace fs = std::filesystem;

// A connector home whose runtime is a scripted DeepSeek-TUI stand-in that
// records the pids of what it starts under `pids`.
struct Home : test::ConnectorHome {
  fs::path pids = dir / "pids";

  // The runtime records its own pid as pids/runtime, then runs the script
  // `steps` makes for the pids folder.
  Home(const test::FakeWorkbench& fake, const std::function<test::RuntimeScript(const fs::path& pids)>& steps) {
    fs::create_directories(pids);
    auto runtime = test::write_runtime(dir / "bin" / "deepseek-tui",
                                       test::RuntimeScript().version("deepseek-tui 0.8.40").pid_to(pids / "runtime").then(steps(pids)));
    write_config(config_with_runtime(fake, runtime));
  }

  std::vector<std::string> args(bool once) const {
    return once ? ConnectorHome::args({"run", "--once"}) : ConnectorHome::args({"run"});
  }
  // `run` in the background.
  Result<platform::ChildProcess> spawn(const test::FakeWorkbench& fake) const {
    platform::SpawnOptions spawn;
    spawn.argv.push_back(test::connector_binary().string());
    for (auto& a : args(false)) spawn.argv.push_back(a);
    spawn.inherit_env = false;
    spawn.env_set = test::base_child_env(dir.path());
    for (auto& [k, v] : fake.client_env()) spawn.env_set[k] = v;
    spawn.stdout_mode = spawn.stderr_mode = platform::StdioMode::Null;
    return platform::spawn_process(spawn);
  }

  test::RunResult run(const test::FakeWorkbench& fake, bool once,
                      std::function<bool(const test::RunResult&)> stop_when = {}) const {
    test::RunOptions o;
    o.stop_when = std::move(stop_when);
    return run_with(once ? std::vector<std::string>{"run", "--once"} : std::vector<std::string>{"run"}, &fake, o);
  }

  std::optional<std::uint32_t> pid(const std::string& name) const {
    if (!fs::exists(pids / name)) return std::nullopt;
    std::string text = test::read_file(pids / name);
    if (text.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text));
  }
  std::uint32_t wait_pid(const std::string& name) const {
    std::optional<std::uint32_t> p;
    if (!test::eventually([&] { return (p = pid(name)).has_value(); }))
      throw std::runtime_error("the runtime never recorded " + name);
    return *p;
  }

  // The client's text frames, parsed, with the connection they came on.
  std::vector<std::pair<int, Json>> sent() const { return sent_frames(); }
  // The "status[/reason]" of each command acknowledgement, in order.
  std::vector<std::string> acks(std::optional<int> conn = std::nullopt) const {
    std::vector<std::string> out;
    for (auto& [c, m] : sent())
      if (m["type"] == "task.command.ack" && (!conn || c == *conn))
        out.push_back(m.value("status", "") + (m.contains("reason") ? "/" + m.value("reason", "") : ""));
    return out;
  }

  // The same with repeats in a row counted once: a fake that never answers
  // may be sent "running" again while a long run goes on.
  std::vector<std::string> distinct_acks() const {
    std::vector<std::string> out = acks();
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
};

inline Json ws(const Home& home, Json connections) {
  return Json{{"websocket", {{"log", test::host_path(home.ws_log)}, {"connections", std::move(connections)}}}};
}

// The line a DeepSeek-TUI prints for `text`.
inline std::string say(const std::string& text) { return dump_compact(Json{{"type", "content"}, {"content", text}}); }

inline Json task_start() {
  return {{"type", "task.start"}, {"task_id", 77}, {"connector_command_id", "cmd-77"},
          {"workspace_fingerprint", "sha256:p"}, {"prompt", "go"}};
}

inline Json expect(const std::string& text) { return {{"op", "expect"}, {"contains", text}}; }

// One connection: the task starts, and the script ends once the task's
// acknowledgement with status `closing` came.
inline Json closing_script(const Home& home, const std::string& closing) {
  return ws(home, Json::array({{{"steps",
                                 {expect("\"journal.sync\""),
                                  {{"op", "json"}, {"message", task_start()}},
                                  expect("\"connector_command_id\":\"cmd-77\",\"status\":\"" + closing + "\""),
                                  {{"op", "close"}, {"code", 1000}}}}}}));
}

// Gone from the process table (a zombie still counts).
inline bool gone(std::uint32_t pid) {
  return test::eventually([&] { return !platform::is_process_running(pid); });
}

using test::eventually;

}  // namespace tc::runtime_processes
