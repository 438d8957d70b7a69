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

// Feeds bytes through a pipe from a thread, as a child would; the bytes
// dropped from each line go to `dropped`.
std::vector<std::string> read_lines(const std::string& bytes, std::string* error = nullptr,
                                    std::size_t limit = kLineLimit, std::vector<std::uint64_t>* dropped = nullptr) {
  auto pipe = platform::make_pipe();
  EXPECT_TRUE(pipe);
  std::thread writer([&] {
    for (std::size_t off = 0; off < bytes.size(); off += 1000)
      if (!pipe->write.write_all(bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 1000))) break;
    pipe->write.close();
  });
  LineReader reader(std::move(pipe->read), limit);
  std::vector<std::string> lines;
  for (;;) {
    auto next = reader.next_line();
    if (!next) {
      if (error) *error = next.error().full();
      break;
    }
    if (!*next) break;
    lines.push_back(**next);
    if (dropped) dropped->push_back(reader.dropped());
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

// A line over the limit keeps its first bytes (never half a character); the
// rest of it up to its line feed is counted and dropped, in whatever pieces
// it comes, and the lines after it are read as ever.
TEST(RunContract, LineReaderCutsALineOverItsLimit) {
  using Lines = std::vector<std::string>;
  using Counts = std::vector<std::uint64_t>;
  const std::string long_tail(5000, 'y');
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
    Counts dropped;
  } cases[] = {
      {"cut in the middle", "short\n0123456789abcdef\r\nnext\n", {"short", "0123456789", "next"}, {0, 7, 0}},
      {"a character at the limit", "123456789\xc3\xa9xyz\n", {"123456789"}, {5}},
      {"exactly the limit", "0123456789\r\n0123456789", {"0123456789", "0123456789"}, {0, 0}},
      {"cut, then the end without a line feed", "0123456789" + long_tail, {"0123456789"}, {5000}},
      {"dropped over many reads, then more lines", "0123456789" + long_tail + "\nafter\nlast",
       {"0123456789", "after", "last"}, {5000, 0, 0}},
  };
  for (const auto& c : cases) {
    Counts dropped;
    EXPECT_EQ(read_lines(c.bytes, nullptr, 10, &dropped), c.lines) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

// Standard error is kept as its head and tail however long it is; the text
// says how much was left out, and is UTF-8 only when all of it was.
TEST(RunContract, KeptOutputHoldsTheHeadAndTailOfALongStream) {
  auto kept = [](const std::vector<std::string>& pieces) {
    KeptOutput out;
    for (const auto& p : pieces) out.append(p);
    return out;
  };
  const std::string head(kKeptHeadBytes, 'h'), tail(kKeptTailBytes, 't'), middle(1000000, 'm');

  // Up to head and tail together, the stream comes back whole.
  KeptOutput whole = kept({head, "é", std::string(kKeptTailBytes - 2, 't')});
  EXPECT_EQ(whole.left_out(), 0u);
  EXPECT_EQ(whole.text(true), head + "é" + std::string(kKeptTailBytes - 2, 't'));

  KeptOutput cut = kept({head, middle, "x", tail});
  EXPECT_EQ(cut.left_out(), 1000001u);
  EXPECT_EQ(cut.text(true), head + "\n...[1000001 bytes left out]...\n" + tail);
  EXPECT_EQ(cut.lossy_text(), *cut.text(true));

  // A character across the head's end or the tail's start is left out whole.
  KeptOutput split = kept({std::string(kKeptHeadBytes - 1, 'h') + "\xc3", "\xa9" + middle + "\xe2",
                           "\x82\xac" + std::string(kKeptTailBytes - 2, 't')});
  EXPECT_EQ(split.text(true), std::string(kKeptHeadBytes - 1, 'h') + "\n...[1000005 bytes left out]...\n" +
                                  std::string(kKeptTailBytes - 2, 't'));

  // One byte that is not UTF-8, where nothing is kept, still spoils the text.
  KeptOutput bad = kept({head, middle + "\xff" + middle, tail});
  EXPECT_EQ(bad.text(true), std::nullopt);
  EXPECT_EQ(bad.lossy_text(), head + "\n...[2000001 bytes left out]...\n" + tail);

  // A character cut off by the end counts only against a finished stream.
  KeptOutput unfinished = kept({"warn: \xc3"});
  EXPECT_EQ(unfinished.text(false), "warn: ");
  EXPECT_EQ(unfinished.text(true), std::nullopt);
  // Split between two reads, it is whole.
  EXPECT_EQ(kept({"warn: \xc3", "\xa9"}).text(true), "warn: é");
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
