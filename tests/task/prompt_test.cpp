/*
 * Builds task prompts from small JSON messages and compares the resulting text with exact
 * expectations. A prompt is a run of parts separated by blank lines, so most tests split it and
 * look at parts by position; an added or dropped section shifts the indexes of those after it. The
 * remaining tests cover the notes appended to a finished prompt and the reading of a permission
 * override from the message.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/unicode.h"
#include "task/prompt.h"

namespace tc {
using namespace tc::task;
namespace {

// Splits at each blank line and drops the separators, so there is one part more than there are
// separators. Text that ends in a separator yields a last empty part: "User message:\n\n" gives
// "User message:" and "".
std::vector<std::string> parts_of(const std::string& prompt) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = prompt.find("\n\n", start);
    if (at == std::string::npos) break;
    parts.push_back(prompt.substr(start, at - start));
    start = at + 2;
  }
  parts.push_back(prompt.substr(start));
  return parts;
}

// Counts decoded characters and not bytes. The loop ends because decode_utf8_at moves i past what
// it has read.
std::size_t chars(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    decode_utf8_at(s, i);
    ++n;
  }
  return n;
}

TEST(TaskPrompt, BareMessageHasTheEightFixedParts) {
  auto parts = parts_of(build_task_prompt(Json{{"type", "task.start"}}, "", true));
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_EQ(parts[0], "You are working inside Tessaryn AI Coding Workbench.");
  EXPECT_EQ(parts[1], "Current focus: general.");
  // The fixed paragraphs, by their exact lengths in characters.
  EXPECT_EQ(chars(parts[2]), 180u);
  EXPECT_EQ(chars(parts[3]), 616u);
  EXPECT_EQ(chars(parts[4]), 2892u);
  EXPECT_TRUE(parts[4].find("such as \"001\"; do not invent") != std::string::npos);
  EXPECT_TRUE(parts[4].ends_with("with action=\"publish_matter_writeback\" plus the writeback fields. The connector "
                                 "forwards that structure to the Team Oskel backend, and only the backend publishes."));
  EXPECT_EQ(chars(parts[5]), 307u);
  // 361 bytes for 307 characters means this paragraph holds multi-byte characters; a change of
  // encoding would alter one count and not the other.
  EXPECT_EQ(parts[5].size(), 361u);
  EXPECT_EQ(parts[6], "User message:");
  EXPECT_EQ(parts[7], "");
}

TEST(TaskPrompt, FocusTable) {
  struct Case {
    // A focus that is blank or not a string falls back to "general". Any other text is printed
    // untrimmed, so " api work " keeps both of its spaces in the line.
    Json focus;
    const char* line;
  } cases[] = {
      {"   ", "Current focus: general."},
      {" api work ", "Current focus:  api work ."},
      {"\xE3\x80\x80", "Current focus: general."},  // ideographic space only
      {42, "Current focus: general."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parts_of(build_task_prompt(Json{{"focus", c.focus}}, "hi", true))[1], c.line) << c.focus;
}

TEST(TaskPrompt, BundleAndPolicySections) {
  Json message = Json::parse(R"({"context":{"from":"context"},"permission":{"write":true}})");
  auto parts = parts_of(build_task_prompt(message, "fix it", true));
  // The 8 fixed parts plus a heading and a body for each of the two sections. Pretty-printed JSON
  // has no blank lines here, so each body stays one part.
  ASSERT_EQ(parts.size(), 12u);
  EXPECT_EQ(parts[6], "Matter/workspace context bundle:");
  EXPECT_EQ(parts[7], "{\n  \"from\": \"context\"\n}");
  EXPECT_EQ(parts[8], "Local execution permission policy:");
  EXPECT_EQ(parts[9], "{\n  \"write\": true\n}");
  EXPECT_EQ(parts[11], "fix it");

  // A null context_bundle is no bundle, and does not fall back to context.
  message["context_bundle"] = nullptr;
  // A null policy drops its section as well, which brings the count back to 8.
  message["permission"] = nullptr;
  EXPECT_EQ(parts_of(build_task_prompt(message, "x", true)).size(), 8u);
}

TEST(TaskPrompt, ReducedFormOmitsTheConversation) {
  Json message = Json::parse(R"({"context_bundle":{"a":1,"conversation_recent":[1,2],"b":2,"c":3}})");
  std::string full = build_task_prompt(message, "go", true);
  EXPECT_EQ(parts_of(full)[7], dump_pretty(message["context_bundle"]));
  EXPECT_EQ(full.find("Native runtime resume is active"), std::string::npos);

  auto reduced = parts_of(build_task_prompt(message, "go", false));
  // The 8 fixed parts plus the note, the bundle heading and the bundle. The note stands before the
  // heading, so the bundle sits at index 8 here and at index 7 in the full form.
  ASSERT_EQ(reduced.size(), 11u);
  EXPECT_TRUE(reduced[6].starts_with("Native runtime resume is active;"));
  EXPECT_EQ(chars(reduced[6]), 162u);
  EXPECT_EQ(reduced[7], "Matter/workspace context bundle:");
  // The key order is part of the expectation: removing conversation_recent moves the last key, c,
  // into its place, so a, b, c becomes a, c, b, and the omission mark is added at the end. An
  // erase that kept the order would fail here.
  EXPECT_EQ(dump_compact(Json::parse(reduced[8])),
            R"({"a":1,"c":3,"b":2,"conversation_recent_omitted":{"reason":"native_runtime_resume_active"}})");

  // An existing omission mark is replaced in place; a bundle that is not an
  // object is printed as it is, still after the note.
  Json marked = Json::parse(R"({"context_bundle":{"conversation_recent_omitted":1,"z":0}})");
  EXPECT_EQ(dump_compact(Json::parse(parts_of(build_task_prompt(marked, "", false))[8])),
            R"({"conversation_recent_omitted":{"reason":"native_runtime_resume_active"},"z":0})");
  auto text = parts_of(build_task_prompt(Json{{"context_bundle", "just text"}}, "", false));
  EXPECT_TRUE(text[6].starts_with("Native runtime resume"));
  EXPECT_EQ(text[8], "\"just text\"");
}

TEST(TaskPrompt, WritebackErrorNotes) {
  // Without errors the prompt comes back unchanged, with no heading for an empty list.
  EXPECT_EQ(append_writeback_error_notes("P", {}), "P");
  EXPECT_EQ(append_writeback_error_notes("P", {Json{{"task_id", 1}, {"error", "bad seq"}}}),
            "P\n\nPrevious Matter writeback attempts failed.\n\nError details from Team Oskel backend:\n\n"
            "[\n  {\n    \"task_id\": 1,\n    \"error\": \"bad seq\"\n  }\n]\n\n"
            "Do not retry publishing automatically. If the user asks to publish again, correct the "
            "publish_matter_writeback parameters according to these errors, present a revised draft when needed, "
            "and wait for explicit confirmation before emitting a new publish_matter_writeback block.");
}

TEST(TaskPrompt, AttachmentNotesByProvider) {
  // The second attachment has an empty description, so its line must end after the path, without
  // the " - " separator.
  std::vector<adapters::TaskAttachment> list = {
      {"a1", "shot.png", "image/png", "the bug", "/t/attachments/a1-shot.png"},
      {"a2", "raw.bin", "application/octet-stream", "", "/t/attachments/a2-raw.bin"},
  };
  EXPECT_EQ(append_attachment_notes("P", adapters::RuntimeKind::codex_cli, {}), "P");
  EXPECT_EQ(append_attachment_notes("P", adapters::RuntimeKind::codex_cli, list),
            "P\n\nAttached images are also passed to Codex CLI as --image arguments:\n"
            "- shot.png (image/png, id: a1) at /t/attachments/a1-shot.png - the bug\n"
            "- raw.bin (application/octet-stream, id: a2) at /t/attachments/a2-raw.bin");
  // "Codex-CLI" gets the general text and not the --image one, so the provider name is matched
  // with its case.
  for (const char* provider : {"deepseek-tui", "Codex-CLI"})
    EXPECT_EQ(append_attachment_notes("P", adapters::parse_runtime_provider(provider).kind, {list[0]}),
              "P\n\nAttached local image files:\n"
              "- shot.png (image/png, id: a1) at /t/attachments/a1-shot.png - the bug\n"
              "Use read_file/image_ocr/image_analyze if available; otherwise explain that only the local image "
              "path is available.")
        << provider;
}

TEST(TaskPrompt, RuntimePermissionOverride) {
  // Text is trimmed, lower-cased and has underscores turned into hyphens, so "FULL_ACCESS" becomes
  // "full-access". Empty text means "default", while an unknown word, a value that is not text or
  // a missing field gives no override at all.
  struct Case {
    Json value;
    std::optional<std::string> expected;
  } cases[] = {
      {"FULL_ACCESS", "full-access"}, {" auto-review ", "auto-review"}, {"", "default"},
      {"root", std::nullopt},         {true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(task_runtime_permission(Json{{"runtime_permission", c.value}}), c.expected) << c.value;
  EXPECT_EQ(task_runtime_permission(Json::object()), std::nullopt);
}

}  // namespace
}  // namespace tc
