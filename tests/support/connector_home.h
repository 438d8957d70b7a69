// A connector's home for the tests that drive the built binary: a temporary
// folder with the configuration file, the log the fake workbench's WebSocket
// writes there, and the binary run on them. Tests add what their own home
// needs (a runtime, workspaces, pid files) on top.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/fake_workbench.h"
#include "support/harness.h"

namespace tc::test {

struct ConnectorHome {
  TempDir dir;
  std::filesystem::path config = dir / "conf" / "config.json";
  std::filesystem::path ws_log = dir / "ws-events.jsonl";

  void write_config(const Json& doc) const { write_file(config, dump_pretty(doc)); }
  // Paired with `fake`; one workspace "project" (made here), DeepSeek-TUI at `runtime`.
  Json config_with_runtime(const FakeWorkbench& fake, const std::filesystem::path& runtime) const {
    std::filesystem::create_directories(dir / "project");
    return {{"server_url", fake.base_url()}, {"device_id", "dev-1"}, {"token", "tok-1"},
            {"workspaces", Json::array({{{"label", "project"}, {"path", (dir / "project").string()},
                                          {"fingerprint", "sha256:p"}}})},
            {"runtime", {{"provider", "deepseek-tui"}, {"command", runtime.string()}}}};
  }

  // "--config <config>" and then `rest`.
  std::vector<std::string> args(const std::vector<std::string>& rest) const {
    std::vector<std::string> out = {"--config", config.string()};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // The binary on `rest`, with the fake's client environment over `o.env`.
  RunResult run_with(const std::vector<std::string>& rest, const FakeWorkbench* fake, RunOptions o) const {
    if (fake)
      for (const auto& [k, v] : fake->client_env()) o.env[k] = v;
    return run_connector(dir.path(), args(rest), o);
  }

  // The WebSocket log's entries of one kind ("request", "frame", ...); none
  // while there is no log.
  std::vector<Json> ws_events(const std::string& kind) const {
    std::vector<Json> out;
    const std::string text = read_file(ws_log);
    for (std::size_t pos = 0, end; pos < text.size(); pos = end + 1) {
      end = text.find('\n', pos);
      if (end == std::string::npos) break;
      auto v = parse_json(std::string_view(text).substr(pos, end - pos));
      if (v && v->value("event", "") == kind) out.push_back(*v);
    }
    return out;
  }
  // The connector's text frames, parsed, with the connection they came on.
  std::vector<std::pair<int, Json>> sent_frames() const {
    std::vector<std::pair<int, Json>> out;
    for (auto& e : ws_events("frame"))
      if (e["opcode"] == "text")
        if (auto m = parse_json(e["data"].get<std::string>())) out.emplace_back(e.value("conn", 0), *m);
    return out;
  }
  std::vector<Json> sent_messages() const {
    std::vector<Json> out;
    for (auto& [conn, m] : sent_frames()) out.push_back(std::move(m));
    return out;
  }
};

}  // namespace tc::test
