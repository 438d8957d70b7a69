#include <cmath>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/env.h"
#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "support/scoped_env.h"

namespace tc {
namespace {

Result<int> inner() { return fail(Error("innermost").context("middle")); }
Result<int> outer() {
  TC_ASSIGN_CTX(int v, inner(), "outer " + std::to_string(1));
  return v;
}

TEST(Error, ContextChainsOutermostFirst) {
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "outer 1");
  EXPECT_EQ(r.error().full(), "outer 1: middle: innermost");
  EXPECT_EQ(r.error().causes(), (std::vector<std::string>{"middle", "innermost"}));
}

TEST(Utf8, RepairsIllFormedSequences) {
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("x\xE2\x82"), "x\xEF\xBF\xBD");
  // Valid runs around the bad bytes stay as they are.
  EXPECT_EQ(to_valid_utf8("\xC3\xA9\x80\x80z\xF0\x9F\x98\x80"), "\xC3\xA9\xEF\xBF\xBDz\xF0\x9F\x98\x80");
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98" "a\xC3\xA9\xFF"), "\xEF\xBF\xBD" "a\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("plain"), "plain");
}

TEST(Utf8, Utf16BothWaysWithReplacementAndLoneSurrogates) {
  EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), std::u16string(u"a\u00E9\u4E2D\U0001F600"));
  EXPECT_EQ(utf8_to_utf16("x\xFFy"), std::u16string(u"x\uFFFDy"));
  EXPECT_EQ(utf16_to_utf8_lossy(u"a\u00E9\u4E2D\U0001F600"), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
  const char16_t lone_low[] = {0xDC00, 0};
  EXPECT_EQ(utf16_to_utf8_lossy(lone_high), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf16_to_utf8_lossy(lone_low), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8_lossy(utf8_to_utf16("")), "");
  std::string wtf8;
  append_wtf8(wtf8, lone_high);
  EXPECT_EQ(wtf8, "a\xED\xA0\x80" "b");
  EXPECT_FALSE(is_valid_utf8(wtf8));
  // The way back gives the surrogate again, so a listed name names its file;
  // what is not WTF-8 either (a cut surrogate, a stray byte) is replaced.
  EXPECT_EQ(utf8_to_utf16(wtf8), std::u16string(lone_high));
  std::string low;
  append_wtf8(low, lone_low);
  EXPECT_EQ(utf8_to_utf16(low), std::u16string(lone_low));
  EXPECT_EQ(utf8_to_utf16("\xED\xA0" "b\x80"), std::u16string(u"\uFFFDb\uFFFD"));
}

TEST(PathText, Utf8NamesRoundTrip) {
  for (const char* name : {"plain", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87 dir", "\xF0\x9F\x98\x80"}) {
    const std::filesystem::path p = path_from_utf8(name);
    EXPECT_EQ(path_text(p), name);
    EXPECT_EQ(path_text(p / path_from_utf8(name)), std::string(name) + (std::filesystem::path::preferred_separator == '/' ? "/" : "\\") + name);
  }
}

TEST(Env, ValuesAreUtf8AndUnsetIsNone) {
  test::ScopedEnv env({{"TC_T_ENV_VALUE", "\xE5\x80\xBC value"}, {"TC_T_ENV_EMPTY", ""}, {"TC_T_ENV_UNSET", std::nullopt}});
  EXPECT_EQ(env_value("TC_T_ENV_VALUE"), "\xE5\x80\xBC value");
  EXPECT_EQ(env_value("TC_T_ENV_EMPTY"), "");
  EXPECT_EQ(env_value("TC_T_ENV_UNSET"), std::nullopt);
  // The strict reader gives the same for valid text (invalid text: the device-label tests).
  EXPECT_EQ(env_text("TC_T_ENV_VALUE"), "\xE5\x80\xBC value");
  EXPECT_EQ(env_text("TC_T_ENV_EMPTY"), "");
  EXPECT_EQ(env_text("TC_T_ENV_UNSET"), std::nullopt);
}

TEST(Json, DumpNeverThrowsAndSwapRemoveKeepsOrder) {
  Json j = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", std::string("\xFF")}};
  EXPECT_NO_THROW(dump_compact(j));
  remove_member_swap(j, "b");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_EQ(json_i64(Json(9223372036854775807ULL)), INT64_MAX);
  EXPECT_EQ(json_i64(Json(9223372036854775808ULL)), std::nullopt);
  EXPECT_EQ(json_i64(Json(5.0)), std::nullopt);
  EXPECT_FALSE(parse_json("{\"a\":1} x"));
  // A raw NUL ends the input for the parser; what follows must not be ignored.
  for (std::string_view text : {std::string_view("[1]\0junk", 8), std::string_view("2\0x", 3),
                                std::string_view("\"a\0b\"", 5)}) {
    EXPECT_FALSE(parse_json(text));
    EXPECT_FALSE(parse_json_or_error(text).has_value());
  }
}

TEST(Json, CompactTextIsTheLibrarysOwn) {
  // dump_compact copies plain texts itself; every value must come out as the library prints it.
  const std::string texts[] = {"",          "plain",          "quote \" and \\ slash /", "tab\tline\nfeed\r",
                               "\x01\x1f\x7f", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "bad \xFF byte",
                               "cut \xE2\x82", "overlong \xC0\xAF"};
  Json all = Json::array();
  for (const auto& text : texts) {
    Json object = Json::object();
    object[text] = text;
    all.push_back(text);
    all.push_back(object);
  }
  for (Json scalar : {Json(nullptr), Json(true), Json(false), Json(0), Json(-7), Json(INT64_MIN), Json(UINT64_MAX),
                      Json(1.5), Json(-0.0), Json(1e300), Json(0.1), Json(std::nan("")), Json::array(), Json::object()})
    all.push_back(scalar);
  all.push_back(Json{{"nested", Json{{"a", Json::array({1, "x", Json::object()})}}}, {"", Json::array()}});
  all.push_back(Json::binary({1, 2, 3}));
  for (const auto& value : all) EXPECT_EQ(dump_compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(dump_compact(all), all.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(Json, NothingNestedTooDeepIsBuilt) {
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "{\"a\":";
    return s + "0" + std::string(n, '}');
  };
  struct Case {
    std::string text;
    std::size_t depth;
    bool parsed;
  } cases[] = {
      {arrays(512), 512, true},
      {arrays(513), 513, false},
      {objects(512), 512, true},
      {"[" + objects(512) + "]", 513, false},
      {arrays(100000), 100000, false},
      {std::string(100000, '['), 100000, false},  // broken off: refused before the parser runs
      {"[\"" + std::string(1000, '[') + "\\\"\"]", 1, true},  // brackets in a string do not count
      {"\"x\"", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 24));
    EXPECT_EQ(json_nesting_depth(c.text), c.depth);
    EXPECT_EQ(parse_json(c.text).has_value(), c.parsed);
    auto reported = parse_json_or_error(c.text);
    EXPECT_EQ(reported.has_value(), c.parsed);
    if (!c.parsed && c.depth > kMaxJsonDepth) {
      EXPECT_EQ(reported.error().full(), "nested deeper than 512 levels");
    }
  }
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::string(plain));
  }
  for (const char* bad : {"Zm9", "Z===", "Zm=v", "Zg=a", "Zm9v====", "Zm9*", "=Zm9"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64_encode(sha1_bytes("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(constant_time_equal("key-1", "key-1"));
  EXPECT_FALSE(constant_time_equal("key-1", "key-2"));
  EXPECT_FALSE(constant_time_equal("key", "key-1"));
  std::string id = uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

TEST(Time, RecordAndTraceForms) {
  using namespace std::chrono;
  SystemTime base = sys_days{year{2026} / 12 / 16} + hours{10} + minutes{15} + seconds{12};
  const std::tuple<nanoseconds, const char*, const char*> cases[] = {
      {0ns, "2026-12-16T10:15:12+00:00", "2026-12-16T10:15:12.000Z"},
      {250ms, "2026-12-16T10:15:12.250+00:00", "2026-12-16T10:15:12.250Z"},
      {1us, "2026-12-16T10:15:12.000001+00:00", "2026-12-16T10:15:12.000Z"},
      {100ns, "2026-12-16T10:15:12.000000100+00:00", "2026-12-16T10:15:12.000Z"},
      {123456700ns, "2026-12-16T10:15:12.123456700+00:00", "2026-12-16T10:15:12.123Z"},
  };
  for (auto [offset, record, trace] : cases) {
    EXPECT_EQ(rfc3339_record(base + offset), record);
    EXPECT_EQ(rfc3339_trace(base + offset), trace);
  }
}

}  // namespace
}  // namespace tc
