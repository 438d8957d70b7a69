/*
 * Compares two ways of reading members from one journal line: a quick pass that may decline, and a
 * reading that settles every line through the JSON parser. The first test sets quick_scan_line
 * against parse_scan_line; the second sets scan_members and quick_scan_members against
 * parsed_members, a reference built here on the parsed value. Both start from a table of chosen
 * lines and go on to 20000 damaged copies of a valid one. A quick answer may be missing, but one
 * that is given must equal the slower reading.
 */
#include "journal/line_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json.h"

namespace tc::journal::detail {
namespace {

// `line` with one to three bytes changed, dropped or put in, from `alphabet`.
std::string damaged(std::string line, std::mt19937& rng, const std::string& alphabet) {
  for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
    std::size_t at = rng() % line.size();
    switch (rng() % 3) {
      case 0: line[at] = alphabet[rng() % alphabet.size()]; break;
      // erase stops at the end of the string, so a count of 4 at the last position drops one byte.
      case 1: line.erase(at, 1 + rng() % 4); break;
      default: line.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
    }
    // The next round computes rng() % line.size(), which would divide by zero on an empty line.
    if (line.empty()) line = "{";
  }
  return line;
}

TEST(JournalScan, QuickScanAnswersOnlyAsTheParserWould) {
  const std::string own =
      R"({"type":"task.event","event_id":"0b8e7c1e-6c1f-4d55-9a3a-3f3c1c2f7e10","run_id":"r","seq":41,"task_id":-3,)"
      R"("event_type":"run","payload":{"content":"a \"b\"\\n é 中 😀","list":[1,true,null,{"seq":9}]},"status":null})";
  struct Case {
    std::string line;
    bool quick;  // the quick pass must answer (it is the common case)
  } cases[] = {
      {own, true},
      {R"({"ack_id":"a1","task_id":3,"connector_command_id":"c","status":"busy","reason":"r"})", true},
      {R"( {"event_id":"a","event_id":7,"seq":5,"seq":"x"} )", true},
      {R"({"seq":0,"event_id":""})", true},
      {R"({"seq":-4})", true},
      {"{}", true},
      {R"({"event_id":"\u0061"})", false},
      {R"({"event\u005fid":"a"})", false},
      {R"({"event_id":"a\n"})", false},
      {R"({"p":{"e\tx":1},"seq":1})", true},
      {R"({"e\tx":1,"seq":1})", false},
      {R"({"seq":-0})", false},
      {R"({"seq":01})", false},
      {R"({"seq":1.0})", false},
      {R"({"seq":1e2})", false},
      {R"({"seq":123456789012345678901})", false},
      {R"({"n":1e400})", false},
      {"\xEF\xBB\xBF{\"seq\":1}", false},
      {R"([{"event_id":"a"}])", false},
      {R"({"a":1,})", false},
      {R"({"a":tru})", false},
      {"{\"a\":\"\xED\xA0\x80\"}", false},
      {"{\"a\":\"\xC0\xAF\"}", false},
      {"{\"a\":\"\x01\"}", false},
      {R"({"a":1}{"b":2})", false},
      {std::string(100, '[') + std::string(100, ']'), false},
  };
  for (const auto& c : cases) {
    auto quick = quick_scan_line(c.line, "event_id");
    EXPECT_EQ(quick.has_value(), c.quick) << c.line;
    if (quick) {
      EXPECT_EQ(*quick, parse_scan_line(c.line, "event_id")) << c.line;
    }
  }
  // Damaged copies of a line the journal writes: wherever the quick pass
  // answers, it answers as the parser does.
  std::mt19937 rng(7);
  // Punctuation, digits and the letters of true, false and null make the damage hit syntax often;
  // the bytes from \xc3 on can complete or break UTF-8 sequences. The seed is fixed, so a failing
  // line turns up again on the next run.
  const std::string alphabet = "{}[]\":,\\ -0123456789.eEtrufalsn\x01\x7f\xc3\xa9\xe4\xb8\xad\xed\xf0\xff";
  for (int i = 0; i < 20000; ++i) {
    const std::string line = damaged(own, rng, alphabet);
    auto quick = quick_scan_line(line, "event_id");
    if (quick) {
      ASSERT_EQ(*quick, parse_scan_line(line, "event_id")) << line;
    }
  }
}

// What json_string_at and json_i64 read from the parsed line.
std::optional<LineMembers> parsed_members(std::string_view line, const ScanKeys& keys) {
  auto v = parse_json(line);
  if (!v) return std::nullopt;
  LineMembers m;
  m.is_object = v->is_object();
  for (int i = 0; i < 2; ++i)
    if (!keys.text[i].empty()) m.text[i] = json_string_at(*v, keys.text[i]);
  if (v->is_object())
    if (auto it = v->find(keys.integer); it != v->end()) {
      m.signed_integer = json_i64(*it);
      // The parser holds a non-negative literal as unsigned, so 9223372036854775808, one past the
      // signed maximum, still gives a value here. -12 fails both conditions and leaves the member
      // unset, and 18446744073709551616 has become a floating-point number, so neither branch
      // takes it.
      if (it->is_number_unsigned())
        m.unsigned_integer = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)  // "-0"
        m.unsigned_integer = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  return m;
}

TEST(JournalScan, MembersReadAsTheParsedLine) {
  const ScanKeys keys{{"connector_command_id", "status"}, "task_id"};
  const std::string own = R"({"connector_command_id":"5b0c4a4e-4f7e","task_id":-12,"status":"completed","at":"t"})";
  // The integers sit on both sides of the signed 64-bit limits and at 2^64. Other lines repeat a
  // key, hide the wanted names inside nested values, or are no object at all.
  const std::string lines[] = {
      own,
      R"({"connector_command_id":"c","task_id":9223372036854775807,"status":"running"})",
      R"({"connector_command_id":"c","task_id":9223372036854775808,"status":"running"})",
      R"({"connector_command_id":"c","task_id":-9223372036854775808})",
      R"({"connector_command_id":"c","task_id":-9223372036854775809})",
      R"({"connector_command_id":"c","task_id":18446744073709551616})",
      R"({"task_id":1,"task_id":"1","status":"a","status":2,"connector_command_id":null})",
      R"({"status":{"status":"x"},"connector_command_id":["c"],"task_id":[1]})",
      R"({"connector_command_id":"c\u0031","status":"\ud83d\ude00","task_id":-0})",
      R"({"status":"a\"b","task_id":1.5})",
      R"(["connector_command_id","c"])",
      "7",
  };
  for (const auto& line : lines) {
    auto scanned = scan_members(line, keys);
    // Every line of the table is valid JSON, so scan_members has to answer; only the quick variant
    // may decline.
    ASSERT_TRUE(scanned) << line;
    EXPECT_EQ(scanned, parsed_members(line, keys)) << line;
    if (auto quick = quick_scan_members(line, keys)) {
      EXPECT_EQ(*quick, *scanned) << line;
    }
  }
  std::mt19937 rng(11);
  const std::string alphabet = "{}[]\":,\\ -0123456789.eEtrufalsn\x01\xc3\xa9\xed\xff";
  for (int i = 0; i < 20000; ++i) {
    const std::string line = damaged(own, rng, alphabet);
    auto scanned = scan_members(line, keys);
    // Both sides are optionals here: where damage makes the parser refuse a line, scan_members
    // must come back empty too.
    ASSERT_EQ(scanned, parsed_members(line, keys)) << line;
    if (auto quick = quick_scan_members(line, keys)) {
      ASSERT_EQ(*quick, *scanned) << line;
    }
  }
}

}  // namespace
}  // namespace tc::journal::detail
