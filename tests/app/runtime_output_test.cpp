// A runtime's output through the built binary: however much it writes, the
// connector holds a bounded part of it, sends only events the server can
// take, and the task is closed as the runtime ends.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host.h"
#include "runtime/adapters/line_reader.h"
#include "runtime_processes_fixture.h"

namespace tc {
namespace {

using namespace runtime_processes;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Windows pipes under Wine are slow: the same cases with less in them.
const bool kWindows = platform::platform_name() == "windows";

// The connector's data segment limited while it runs, where the system
// allows it (not under AddressSanitizer, whose shadow memory it would count).
struct DataLimit {
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
  rlimit before{};
  explicit DataLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_DATA, &before);
    rlimit limited = before;
    limited.rlim_cur = std::min<rlim_t>(bytes, before.rlim_max);
    ::setrlimit(RLIMIT_DATA, &limited);
  }
  ~DataLimit() { ::setrlimit(RLIMIT_DATA, &before); }
#else
  explicit DataLimit(std::size_t) {}
#endif
};

// The payloads of the task events sent, and the length of the longest frame.
std::vector<Json> payloads(const Home& home, std::size_t* longest = nullptr) {
  std::vector<Json> out;
  for (auto& e : home.ws_events("frame")) {
    if (e["opcode"] != "text") continue;
    const std::string& data = e["data"].get_ref<const std::string&>();
    if (longest) *longest = std::max(*longest, data.size());
    auto m = parse_json(data);
    if (m && (*m)["type"] == "task.event") out.push_back((*m)["payload"]);
  }
  return out;
}

// Hundreds of megabytes of standard error, then a failed exit, within a
// memory limit far below what holding them would take: the failure tells
// the first and the last words and how much lay between them.
TEST(RuntimeOutput, AHugeStandardErrorIsKeptAsItsHeadAndTail) {
  test::FakeWorkbench fake;
  Home home(fake, [](const fs::path&) { return test::RuntimeScript(); });
  const std::size_t filler = kWindows ? 16 * kMiB : 300 * kMiB;
  const std::string help = "Usage: codex exec [OPTIONS] [PROMPT]\n  --json\n  --skip-git-repo-check\n";
  auto codex = test::write_runtime(home.dir / "bin" / "codex", test::RuntimeScript()
                                                                   .answer("--version", "codex-cli 1.0.0\n")
                                                                   .answer("exec --help", help)
                                                                   .answer("exec resume --help", help)
                                                                   .err("first words")
                                                                   .fill_err(filler)
                                                                   .err("\nlast words: disk full")
                                                                   .exit(1));
  Json config = home.config_with_runtime(fake, codex);
  config["runtime"]["provider"] = "codex-cli";
  home.write_config(config);
  fake.set_script(closing_script(home, "failed"));
  test::RunResult r;
  {
    DataLimit limit(768 * kMiB);
    r = home.run(fake, true);
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(home.distinct_acks(), (std::vector<std::string>{"running", "failed"})) << r.err;
  std::size_t longest = 0;
  std::vector<Json> sent = payloads(home, &longest);
  EXPECT_LT(longest, 200000u);
  ASSERT_FALSE(sent.empty());
  const std::string failure = sent.back()["content"];
  const std::size_t written = std::string("first words\n").size() + filler + std::string("\nlast words: disk full\n").size();
  const std::string gap = "\n...[" + std::to_string(written - adapters::kKeptHeadBytes - adapters::kKeptTailBytes) + " bytes left out]...\n";
  const std::string prefix = "CodeX CLI execution failed: codex-cli exited with exit code: 1: first words\n";
  EXPECT_TRUE(failure.starts_with(prefix + "xxx")) << failure.substr(0, 200);
  EXPECT_NE(failure.find(gap), std::string::npos) << failure.substr(0, 200);
  EXPECT_TRUE(failure.ends_with("xxx\nlast words: disk full")) << failure.substr(failure.size() - 200);
  // What the stderr event shows is the same as ever: its first characters.
  bool stderr_event = false;
  for (const auto& p : sent)
    if (p.value("source", "") == "codex-cli-stderr") {
      stderr_event = true;
      EXPECT_EQ(p["content"], "first words\n" + std::string(4000 - 12, 'x') + "\n...[truncated]");
    }
  EXPECT_TRUE(stderr_event);
}

// A standard-output line far longer than any record (one of them past the
// server's message limit) becomes one event that tells of its cut; the
// lines after it are read as ever and the task completes.
TEST(RuntimeOutput, AHugeStandardOutputLineIsCutAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::string head, tail;
    std::size_t filler;
  } cases[] = {
      {"content", R"({"type":"content","content":")", R"("})", 9 * kMiB},
      {"metadata", R"({"type":"metadata","meta":{"status":"completed","note":")", R"("}})",
       kWindows ? 20 * kMiB : 80 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeWorkbench fake;
    Home home(fake, [&](const fs::path&) {
      return test::RuntimeScript().write(c.head).fill_out(c.filler).out(c.tail).out(say("after the long line"));
    });
    fake.set_script(closing_script(home, "completed"));
    auto r = home.run(fake, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(home.distinct_acks(), (std::vector<std::string>{"running", "completed"})) << r.err;
    std::size_t longest = 0;
    std::vector<std::string> seen;
    for (const auto& p : payloads(home, &longest)) {
      if (p.value("title", "") == "Runtime output line cut") {
        EXPECT_EQ(p["line_bytes"], c.head.size() + c.filler + c.tail.size());
        EXPECT_EQ(p["kept_bytes"], adapters::kLineLimit);
        EXPECT_EQ(p["source"], "deepseek-tui");
        const std::string content = p["content"];
        EXPECT_NE(content.find("It began: " + c.head + "xxxx"), std::string::npos) << content;
        seen.push_back("cut");
      } else if (p.value("display_kind", "") == "assistant_delta") {
        seen.push_back(p["content"]);
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"cut", "after the long line"}));
    EXPECT_LT(longest, 64 * 1024u);
  }
}

// A metadata summary is cut as content is: the text of its `meta`, and the
// status and message taken from it.
TEST(RuntimeOutput, AMetadataSummaryIsCutAsContentIs) {
  const Json meta = {{"status", "failed"}, {"error", std::string(200000, 'e')}, {"detail", std::string(200000, 'd')}};
  test::FakeWorkbench fake;
  Home home(fake, [&](const fs::path&) {
    return test::RuntimeScript().out(dump_compact(Json{{"type", "metadata"}, {"meta", meta}})).exit(1);
  });
  fake.set_script(closing_script(home, "failed"));
  auto r = home.run(fake, true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.distinct_acks(), (std::vector<std::string>{"running", "failed"})) << r.err;
  std::vector<Json> summaries;
  for (const auto& p : payloads(home))
    if (p.value("source", "") == "deepseek-tui-metadata") summaries.push_back(p);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["content"], dump_compact(meta).substr(0, 4000) + "\n...[truncated]");
  EXPECT_EQ(summaries[0]["status"], "failed");
  EXPECT_EQ(summaries[0]["message"], std::string(4000, 'e') + "\n...[truncated]");
}

}  // namespace
}  // namespace tc
