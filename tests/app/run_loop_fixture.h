// The connector home and fake workbench that the `run` tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/fake_workbench.h"
#include "support/harness.h"
#include "support/host.h"

namespace tc::run_loop_fixture {

using test::FakeWorkbench;
using test::TempDir;


inline constexpr const char* kToken = "tok-SECRET-77";

inline Json config_doc(const std::optional<std::string>& server) {
  Json c = Json::object();
  c["server_url"] = server ? Json(*server) : Json(nullptr);
  c["device_id"] = "dev-1";
  c["device_label"] = "Desk & Co";
  c["token"] = kToken;
  c["workspaces"] = Json::array();
  return c;
}

// A connector home with its configuration, and the WebSocket log of the fake.
struct Home {
  TempDir dir;
  std::filesystem::path config = dir / "conf" / "config.json";
  std::filesystem::path ws_log = dir / "ws-events.jsonl";

  explicit Home(const std::optional<std::string>& server) { test::write_file(config, dump_pretty(config_doc(server))); }

  test::RunResult run(const std::vector<std::string>& args, const FakeWorkbench* fake = nullptr, int timeout = 60,
                      test::RunOptions o = {}) {
    o.timeout_seconds = timeout;
    if (fake)
      for (const auto& [k, v] : fake->client_env()) o.env[k] = v;
    std::vector<std::string> argv = {"--config", config.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_connector(dir.path(), argv, o);
  }

  std::vector<Json> ws_events(const std::string& kind) const {
    std::vector<Json> out;
    std::string text = test::read_file(ws_log);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) break;
      auto v = parse_json(std::string_view(text).substr(pos, end - pos));
      if (v && v->value("event", "") == kind) out.push_back(*v);
      pos = end + 1;
    }
    return out;
  }
  // The client's text frames, parsed.
  std::vector<Json> sent_messages() const {
    std::vector<Json> out;
    for (auto& e : ws_events("frame"))
      if (e["opcode"] == "text")
        if (auto m = parse_json(e["data"].get<std::string>())) out.push_back(*m);
    return out;
  }
};

inline Json ws_script(const Home& home, Json websocket) {
  websocket["log"] = test::host_path(home.ws_log);
  return Json{{"websocket", websocket}};
}

inline Json sync_reply(Json extra = Json::object()) {
  Json r = {{"type", "journal.sync.result"}};
  r.update(extra);
  return Json{{"journal.sync", Json::array({r})}};
}

class RunLoop : public ::testing::Test {};

inline void expect_no_token(const test::RunResult& r) {
  EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
}

}  // namespace tc::run_loop_fixture
