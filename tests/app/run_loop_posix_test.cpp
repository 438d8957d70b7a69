// `run` tests that use what only Linux has here: a runtime written in
// Python, and standard streams closed at the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "run_loop_fixture.h"

namespace tc {
namespace {

using namespace run_loop_fixture;

// A runtime in local-proxy mode makes its model calls through the connector:
// streamed tool calls keep apart, a server error is an error event, and a
// runtime that hangs up mid-answer has its call cancelled on the server.
TEST_F(RunLoop, ModelCallsOfARuntimeGoThroughTheLocalProxy) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  auto project = home.dir / "project";
  std::filesystem::create_directories(project);
  auto runtime = home.dir / "bin" / "deepseek-tui";
  // Each call's raw HTTP answer comes back as one content line.
  test::write_script(runtime, R"(#!/usr/bin/python3
import json, os, socket, urllib.parse
base = urllib.parse.urlparse(os.environ["OPENAI_BASE_URL"])
key = os.environ["OPENAI_API_KEY"]
def call(hang_up_after=None):
    body = json.dumps({"model": "m", "stream": True, "messages": []}).encode()
    s = socket.create_connection((base.hostname, base.port))
    s.sendall(("POST %s/chat/completions HTTP/1.1\r\nAuthorization: Bearer %s\r\n"
               "Content-Length: %d\r\n\r\n" % (base.path, key, len(body))).encode() + body)
    out = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        out += piece
        if hang_up_after and hang_up_after in out:
            break
    s.close()
    print(json.dumps({"type": "content", "content": out.decode()}), flush=True)
call()
call()
call(b"partial")
)");
  Json doc = config_doc(fake.base_url());
  doc["workspaces"] = Json::array({{{"label", "project"}, {"path", project.string()}, {"fingerprint", "sha256:p"}}});
  doc["runtime"] = {{"provider", "deepseek-tui"},
                    {"command", runtime.string()},
                    {"env", {{"TESSARYN_DEEPSEEK_LLM_MODE", "local-proxy"}}}};
  test::write_file(home.config, dump_pretty(doc));
  auto answer = [](Json m) {
    m["request_id"] = "{request_id}";
    return m;
  };
  Json tool_calls = Json::array(
      {answer({{"type", "llm.response.tool_call"}, {"tool_call", {{"id", "c1"}, {"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}}),
       answer({{"type", "llm.response.tool_call"}, {"tool_call", {{"id", "c2"}, {"name", "list_dir"}, {"arguments", "{\"path\":\".\"}"}}}}),
       answer({{"type", "llm.response.done"}})});
  Json server_error = Json::array({answer({{"type", "llm.response.error"}, {"error", "quota exceeded"}, {"code", "quota"}})});
  Json partial = Json::array({answer({{"type", "llm.response.delta"}, {"delta", "partial"}})});
  Json start = {{"type", "task.start"}, {"task_id", 78}, {"connector_command_id", "cmd-78"},
                {"workspace_fingerprint", "sha256:p"}, {"prompt", "use tools"}};
  fake.set_script(ws_script(
      home, Json{{"replies_each", {{"llm.request", {tool_calls, server_error, partial}}}},
                 {"steps",
                  {{{"op", "expect"}, {"contains", "\"journal.sync\""}},
                   {{"op", "json"}, {"message", start}},
                   {{"op", "expect"}, {"contains", "\"type\":\"llm.cancel\""}, {"timeout_ms", 20000}},
                   {{"op", "expect"},
                    {"contains", "\"connector_command_id\":\"cmd-78\",\"status\":\"completed\""},
                    {"timeout_ms", 20000}},
                   {{"op", "close"}, {"code", 1000}}}}}));
  auto r = home.run({"run", "--once"}, &fake);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home.ws_events("expect_failed").empty()) << test::read_file(home.ws_log) << r.err;
  expect_no_token(r);

  std::vector<std::string> request_ids, answers;
  Json cancel;
  for (auto& m : home.sent_messages()) {
    if (m["type"] == "llm.request") request_ids.push_back(m["request_id"]);
    if (m["type"] == "llm.cancel") cancel = m;
    if (m["type"] == "task.event" && m["payload"].contains("content") && m["payload"]["content"].is_string()) {
      std::string content = m["payload"]["content"];
      if (content.starts_with("HTTP/1.1")) answers.push_back(content);
    }
  }
  ASSERT_EQ(request_ids.size(), 3u);
  ASSERT_EQ(answers.size(), 3u) << r.err;
  EXPECT_NE(answers[0].find("\"delta\":{\"role\":\"assistant\",\"tool_calls\":[{\"index\":0,\"id\":\"c1\""),
            std::string::npos)
      << answers[0];
  EXPECT_NE(answers[0].find("\"tool_calls\":[{\"index\":1,\"id\":\"c2\""), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find("\"finish_reason\":\"tool_calls\""), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find("data: {\"error\":{\"message\":\"quota exceeded\",\"code\":\"quota\"}}\n\n"),
            std::string::npos)
      << answers[1];
  EXPECT_TRUE(answers[1].ends_with("data: [DONE]\n\n")) << answers[1];
  EXPECT_EQ(cancel, (Json{{"type", "llm.cancel"},
                          {"task_id", 78},
                          {"connector_command_id", "cmd-78"},
                          {"request_ids", {request_ids[2]}}}));
}

// Started with its standard streams closed, the connector puts /dev/null on
// them: otherwise its sockets, counters and journal files take those numbers,
// and what it says on standard error lands inside them.
TEST_F(RunLoop, StartedWithClosedStreamsKeepsThemOffItsOwnFiles) {
  FakeWorkbench fake;
  Home home(fake.base_url());
  fake.set_script(ws_script(home, Json{{"replies", sync_reply()},
                                       {"steps", {{{"op", "expect"}, {"contains", "\"journal.sync\""}}}}}));
  std::string binary = test::connector_binary().string();
  std::string config = home.config.string();
  std::string env_home = "HOME=" + home.dir.path().string();
  std::string config_flag = "--config", run = "run", path = "PATH=/usr/bin:/bin";
  std::vector<char*> argv = {binary.data(), config_flag.data(), config.data(), run.data(), nullptr};
  std::vector<char*> envp = {env_home.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  for (int fd = 0; fd <= 2; ++fd) ASSERT_EQ(posix_spawn_file_actions_addclose(&actions, fd), 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // Once it is online, with everything it keeps open.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (home.sent_messages().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> streams;
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    streams.push_back(ec ? "closed" : target.string());
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_GE(home.sent_messages().size(), 2u) << "never came online";
  EXPECT_EQ(streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
}

}  // namespace
}  // namespace tc
