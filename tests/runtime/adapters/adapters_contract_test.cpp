#include <gtest/gtest.h>

#include <thread>

#include "platform/process_tree.h"
#include "recording_sink.h"
#include "runtime/adapters/adapters.h"
#include "runtime/adapters/line_reader.h"
#include "runtime/adapters/run_contract.h"
#include "support/runtime_sandbox.h"
#include "support/harness.h"

namespace tc {
using namespace tc::adapters;
namespace {

TEST(RunContract, WorkingFolderLosesOnlyTheVerbatimPrefix) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work\\repo"), "C:\\work\\repo");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\host\\share\\dir"), "\\\\host\\share\\dir");
  EXPECT_EQ(strip_verbatim_prefix("/home/dev/repo"), "/home/dev/repo");
  EXPECT_EQ(strip_verbatim_prefix("\\\\host\\share"), "\\\\host\\share");
}

TEST(RunContract, SessionIdsThatCouldBecomeOptionsAreNoSession) {
  for (const char* good : {"sess-123", "0b7e_ABC.9", "会话1"}) EXPECT_TRUE(usable_session_id(good)) << good;
  for (const char* bad : {"", "-rf", "--prompt", "a b", " a", "a\tb", "a\nb", "a\x01", "a\x7f", "a\u00a0b", "\xff"})
    EXPECT_FALSE(usable_session_id(bad)) << bad;
  EXPECT_EQ(resume_session_id(RuntimeSession{"deepseek-tui", "s-1"}), "s-1");
  EXPECT_EQ(resume_session_id(RuntimeSession{"deepseek-tui", "--yolo"}), std::nullopt);
  EXPECT_EQ(resume_session_id(std::nullopt), std::nullopt);
}

TEST(RunContract, ExitStatusTexts) {
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  EXPECT_EQ(exit_code_text(3), "exit code: 3");
  EXPECT_EQ(exit_code_text(static_cast<std::int32_t>(0xC0000005u)), "exit code: 0xc0000005");
  EXPECT_TRUE(runtime_exit_failed(platform::ExitStatus{std::nullopt, 15}));
  EXPECT_FALSE(runtime_exit_failed(platform::ExitStatus{0, std::nullopt}));
}

TEST(RunContract, StampSetsTheCommandIdLastOrInPlace) {
  Json p = Json::object();
  p["a"] = 1;
  EXPECT_EQ(dump_compact(stamp_command_id(p, "c1")), R"({"a":1,"connector_command_id":"c1"})");
  Json q = Json::object();
  q["connector_command_id"] = "old";
  q["b"] = 2;
  EXPECT_EQ(dump_compact(stamp_command_id(q, "c2")), R"({"connector_command_id":"c2","b":2})");
  EXPECT_EQ(stamp_command_id(Json("text"), "c3"), Json("text"));
}

// Feeds bytes through a pipe from a thread, as a child would.
std::vector<std::string> read_lines(const std::string& bytes, std::string* error = nullptr) {
  auto pipe = platform::make_pipe();
  EXPECT_TRUE(pipe);
  std::thread writer([&] {
    for (std::size_t off = 0; off < bytes.size(); off += 1000)
      if (!pipe->write.write_all(bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 1000))) break;
    pipe->write.close();
  });
  LineReader reader(std::move(pipe->read));
  std::vector<std::string> lines;
  for (;;) {
    auto next = reader.next_line();
    if (!next) {
      if (error) *error = next.error().full();
      break;
    }
    if (!*next) break;
    lines.push_back(**next);
  }
  reader.close();
  writer.join();
  return lines;
}

TEST(RunContract, LineReaderSplitsLikeTheRuntimesWrite) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(read_lines("a\r\nb\n\n  \nlast"), (Lines{"a", "b", "", "  ", "last"}));
  EXPECT_EQ(read_lines("x\r\r\n"), (Lines{"x\r"}));
  EXPECT_EQ(read_lines(""), Lines{});
  std::string long_line(20000, 'z');
  EXPECT_EQ(read_lines(long_line + "\n" + "é\n"), (Lines{long_line, "é"}));

  std::string error;
  EXPECT_EQ(read_lines("ok\nbad \xff\nnever\n", &error), Lines{"ok"});
  EXPECT_EQ(error, "stream did not contain valid UTF-8");
}

TEST(RunContract, DispatchRefusesUnknownProvidersWithoutStartingAnything) {
  test::RuntimeSandbox sandbox;
  auto sink = test::make_recording_sink(1, "c");
  auto ends = server::make_connector_link();
  for (const char* provider : {"codex", "deepseek-cli", "gpt"}) {
    RuntimeRunRequest request{.config = config::default_connector_config(), .workspace_path = sandbox.dir.path().string(),
                              .task_id = 1, .prompt = "hi", .connector_command_id = "c", .link = ends.link,
                              .sink = sink};
    request.config.runtime.provider = provider;
    request.provider = runtime_provider_in_force(provider);
    auto result = run_task_runtime(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), std::string("unsupported runtime provider '") + provider +
                                         "'. Supported providers: deepseek-tui, codex-cli, claude-code");
  }
  // The accepted DeepSeek spellings reach its adapter (here: nothing installed).
  for (const char* provider : {" DeepSeek ", "deepseek-tui"}) {
    RuntimeRunRequest request{.config = config::default_connector_config(), .workspace_path = sandbox.dir.path().string(),
                              .task_id = 1, .prompt = "hi", .connector_command_id = "c", .link = ends.link,
                              .sink = sink};
    request.config.runtime.provider = provider;
    request.provider = runtime_provider_in_force(provider);
    auto result = run_task_runtime(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().plain().starts_with("Tessaryn Connector installation is incomplete")) << provider;
  }
  EXPECT_TRUE(sink->events().empty());
}

}  // namespace
}  // namespace tc
