/*
 * Checks how runtime events become JSON payloads and how those payloads become progress records.
 * The title and summary helpers are first tested alone on tables of raw text. The last test then
 * builds a payload, feeds it to the record builder, and expects the title and summary derived from
 * its content. Key order is part of what is checked, so reordering fields breaks these tests even
 * when the values stay the same.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "runtime/adapters/payloads.h"

namespace tc {
using namespace tc::adapters;
namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(RuntimePayload, KeysInOrderAndContentCutByCharacters) {
  Json p = runtime_event_payload("codex-cli", "codex-cli", kKindReasoning, kVisibilityHidden, "Thinking",
                                 repeat("a", 4000), "item.completed");
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"role", "content", "source", "runtime", "format", "display_kind",
                                                  "visibility", "title", "raw_type"}));
  EXPECT_EQ(p["role"], "connector");
  EXPECT_EQ(p["format"], "display");
  EXPECT_EQ(p["content"], repeat("a", 4000));

  // One character over the limit: the first 4000 are kept and the marker is added after them, so
  // the stored content ends up longer than 4000.
  auto cut = runtime_event_payload("s", "r", "k", "v", "t", repeat("b", 4001), "x");
  EXPECT_EQ(cut["content"], repeat("b", 4000) + "\n...[truncated]");
  // 4000 characters of three bytes each stay whole.
  auto wide = runtime_event_payload("s", "r", "k", "v", "t", repeat("中", 4000), "x");
  EXPECT_EQ(wide["content"], repeat("中", 4000));
}

TEST(RuntimePayload, TitleFromTextTable) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
  } cases[] = {
      {"## Plan\nmore", "Plan"},
      {"- Fix the parser", "Fix the parser"},
      {"\xE2\x80\xA2 bullet text", "bullet text"},
      {"```\nlet x = 1;\n```\nafter", "let x = 1;"},
      {"###\n- * -\n  real title  \r\n", "real title"},
      {"**Plan**", "Plan"},
      {"- **Bold item**", "Bold item"},
      {"*\t**Spaced**", "Spaced"},
      {"2 * 3 = 6**", "2 * 3 = 6**"},
      {"   \n\t\n", std::nullopt},
      {"```\n```", std::nullopt},
      {"", std::nullopt},
      {repeat("x", 50), repeat("x", 42) + "\n...[truncated]"},
      {"# " + repeat("é", 42), repeat("é", 42)},
  };
  // The input is streamed on failure because the loop shares one line number across all cases.
  for (const auto& c : cases) EXPECT_EQ(title_from_text(c.text), c.title) << c.text;
}

TEST(RuntimePayload, SummaryLineTable) {
  EXPECT_EQ(summary_line("  one\ttwo\n\nthree  four \u3000five "), "one two three four five");
  EXPECT_EQ(summary_line(" \n\t "), "");
  // Collapsing leaves 179 characters, and the cut at 120 falls just after the 40th "ab ", so its
  // space stays before the marker.
  EXPECT_EQ(summary_line(repeat("ab ", 60)), repeat("ab ", 40) + "\n...[truncated]");
}

TEST(RuntimePayload, ProgressRecordOnlyForCompletedAssistantMessagesWithATitle) {
  Json p = runtime_event_payload("codex-cli", "codex-cli", kKindAssistantDelta, kVisibilityMain, "Answer",
                                 "\n  ## Done\nAll   tests\tpass.  ", "item.completed");
  p["connector_command_id"] = "cmd-9";
  auto record = assistant_progress_record(p, "cmd-9");
  // Must be fatal, since the next check dereferences the optional.
  ASSERT_TRUE(record);
  EXPECT_EQ(dump_compact(*record),
            R"({"role":"connector","source":"codex-cli","runtime":"codex-cli","state":"done","title":"Done",)"
            R"("summary":"## Done All tests pass.","evidence":{"kind":"assistant_message","raw_type":"item.completed"},)"
            R"("connector_command_id":"cmd-9"})");

  Json other = p;
  other["source"] = "claude-code";
  // A runtime that is not a string gives the default "codex-cli"; it is not borrowed from source,
  // which differs here.
  other["runtime"] = 7;
  auto fallback = assistant_progress_record(other, "c");
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["source"], "claude-code");
  EXPECT_EQ((*fallback)["runtime"], "codex-cli");

  // Copies the valid payload and replaces one field, so a missing record can only come from that
  // field.
  auto with = [&](const char* key, Json value) {
    Json changed = p;
    changed[key] = std::move(value);
    return assistant_progress_record(changed, "c");
  };
  EXPECT_FALSE(with("content", " \n "));
  // This content is not blank, but fence lines yield no title, and that alone prevents a record.
  EXPECT_FALSE(with("content", "```\n```"));
  EXPECT_FALSE(with("content", 5));
  EXPECT_FALSE(with("raw_type", "item.delta"));
  EXPECT_FALSE(with("display_kind", kKindReasoning));
  EXPECT_FALSE(assistant_progress_record(Json::array(), "c"));
}

}  // namespace
}  // namespace tc
