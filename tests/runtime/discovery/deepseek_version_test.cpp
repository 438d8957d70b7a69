/*
 * Checks how the DeepSeek runtime's version is read from its output and how that output is
 * obtained. The first test feeds text straight to parse_deepseek_version and compares versions
 * with at_least. The second runs scripted programs through deepseek_tui_version, which starts the
 * file with --version, parses what it prints and remembers the result.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "common/text.h"

#include "runtime/discovery/deepseek_version.h"
#include "support/runtime_sandbox.h"
#include "support/scripted_runtime.h"

namespace tc {
using namespace tc::discovery;
namespace {

namespace fs = std::filesystem;

TEST(DeepseekVersion, ParsesWhatEachReleasePrints) {
  struct Case {
    std::string output;
    std::string name;
    int major, minor, patch;
    std::string build, text;
  } cases[] = {
      {"codewhale 0.9.10 (abc1234)\n", "codewhale", 0, 9, 10, "abc1234", "codewhale 0.9.10 (abc1234)"},
      {"codewhale 0.9.10 (dev)", "codewhale", 0, 9, 10, "dev", "codewhale 0.9.10 (dev)"},
      {"deepseek-tui 0.8.40\r\n", "deepseek-tui", 0, 8, 40, "", "deepseek-tui 0.8.40"},
      {"\n  warning: old config\ncodewhale-tui 1.2.3-rc.1 (f00)\n", "codewhale-tui", 1, 2, 3, "f00",
       "codewhale-tui 1.2.3-rc.1 (f00)"},
      {"deepseek v0.8", "deepseek", 0, 8, 0, "", "deepseek v0.8"},
  };
  for (const auto& c : cases) {
    // Lines before the version are skipped, a leading v is allowed and a missing patch counts as
    // 0. A suffix such as -rc.1 stays in the text but not in the numbers.
    auto v = parse_deepseek_version(c.output);
    ASSERT_TRUE(v) << c.output;
    EXPECT_EQ(v->name, c.name);
    EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::tie(c.major, c.minor, c.patch)) << c.output;
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->text, c.text);
  }
  // A version needs a name, then at least major and minor, with nothing stuck to the last number.
  for (const char* none : {"", "codewhale", "codewhale 0", "codewhale 0.x.1", "codewhale 0.9.10x", "0.9.10"})
    EXPECT_FALSE(parse_deepseek_version(none)) << none;

  auto v = parse_deepseek_version("codewhale 0.9.4").value();
  EXPECT_TRUE(v.at_least(0, 9, 4));
  EXPECT_TRUE(v.at_least(0, 9));
  EXPECT_FALSE(v.at_least(0, 9, 5));
  EXPECT_FALSE(v.at_least(1, 0));
  // Numbers are compared from the left: 0.9.4 is at least 0.8.99 because 9 beats 8 before the
  // patch is looked at.
  EXPECT_TRUE(v.at_least(0, 8, 99));
}

TEST(DeepseekVersion, EachProgramFileRunsOnceAndFailuresSayWhy) {
  test::RuntimeSandbox box;
  fs::path count = box.dir / "runs";
  fs::path cw = test::write_runtime(box.bin / "codewhale", test::RuntimeScript().tally(count).out("codewhale 0.9.10 (abc1234)"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(deepseek_tui_version(cw).value().text, "codewhale 0.9.10 (abc1234)");
  // Three calls leave one line in the tally, so the later two were answered from memory.
  EXPECT_EQ(test::read_lines(count).size(), 1u);

  fs::path failing = test::write_runtime(box.bin / "deepseek", test::RuntimeScript().err("boom").exit(3));
  fs::path silent = test::write_runtime(box.bin / "deepseek-tui", test::RuntimeScript().out("hello"));
  struct Case {
    fs::path program;
    std::string error;
  } cases[] = {
      {failing, "'" + path_text(failing) + " --version' failed: boom"},
      {silent, "'" + path_text(silent) + " --version' printed no version: hello"},
      {box.bin / "missing", "could not run '" + path_text(box.bin / "missing") + " --version'"},
  };
  for (const auto& c : cases) {
    auto v = deepseek_tui_version(c.program);
    ASSERT_FALSE(v) << path_text(c.program);
    // The plain message is compared, without the underlying causes, whose wording depends on the
    // system.
    EXPECT_EQ(v.error().plain(), c.error);
  }
}

}  // namespace
}  // namespace tc
