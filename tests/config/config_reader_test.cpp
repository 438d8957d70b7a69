#include <gtest/gtest.h>

#include "config/config.h"

namespace tc {
using namespace tc::config;
namespace {

const std::string kMin = R"({"device_id":"d","workspaces":[]})";

std::string deep(std::size_t n, bool closed) {
  return std::string(n, '[') + (closed ? std::string(n, ']') : "");
}

struct Case {
  const char* name;
  std::string text;
  std::string want;  // the error, or "" when the text reads
};

// Every fault reports where reading stopped: line from 1, column in bytes.
TEST(ConfigReader, MessagesAndPositions) {
  const std::string zeros300(300, '0');
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blanks only", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"open brace", "{", "EOF while parsing an object at line 1 column 1"},
      {"truncated after a member", R"({"device_id":"d","workspaces":[])", "EOF while parsing an object at line 1 column 32"},
      {"truncated string", R"({"device_id":"d)", "EOF while parsing a string at line 1 column 15"},
      {"truncated literal", R"({"device_id":nu)", "EOF while parsing a value at line 1 column 15"},
      {"byte-order mark", "\xEF\xBB\xBF" + kMin, "expected value at line 1 column 1"},
      {"trailing comma", R"({"device_id":"d","workspaces":[],})", "trailing comma at line 1 column 34"},
      {"trailing comma in list", R"({"device_id":"d","workspaces":[],"runtime":{"args":["a",]}})",
       "trailing comma at line 1 column 57"},
      {"trailing characters", kMin + " x", "trailing characters at line 1 column 35"},
      {"second document", kMin + kMin, "trailing characters at line 1 column 34"},
      {"blanks after", kMin + " \r\n\t", ""},
      {"missing comma", "{\n  \"device_id\": \"d\",\n  \"workspaces\": []\n  \"x\": 1\n}",
       "expected `,` or `}` at line 4 column 3"},
      {"missing comma in list", R"({"device_id":"d","workspaces":[],"runtime":{"args":["a" "b"]}})",
       "expected `,` or `]` at line 1 column 57"},
      {"key not a string", "{device_id: 1}", "key must be a string at line 1 column 2"},
      {"missing colon", R"({"device_id" "d"})", "expected `:` at line 1 column 14"},
      {"bad literal", R"({"device_id":tru})", "expected ident at line 1 column 17"},
      {"leading zero", R"({"x":01,"device_id":"d","workspaces":[]})", "invalid number at line 1 column 7"},
      {"bad value under unknown key", R"({"x":[1,],"device_id":"d","workspaces":[]})",
       "expected value at line 1 column 9"},
      {"control character", "{\"device_id\":\"a\tb\",\"workspaces\":[]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"invalid escape", R"({"device_id":"\q","workspaces":[]})", "invalid escape at line 1 column 16"},
      {"lone surrogate then text", R"({"device_id":"\ud800x","workspaces":[]})",
       "unexpected end of hex escape at line 1 column 21"},
      {"trailing surrogate alone", R"({"device_id":"\udc00","workspaces":[]})",
       "lone leading surrogate in hex escape at line 1 column 20"},
      {"surrogate pair", R"({"device_id":"\ud83d\ude00","workspaces":[]})", ""},
      {"lone surrogate in skipped value", R"({"x":"\ud800","device_id":"d","workspaces":[]})", ""},
      {"invalid UTF-8 in a string", "{\"device_id\":\"\xFF\",\"workspaces\":[]}",
       "invalid unicode code point at line 1 column 16"},
      // records
      {"empty object", "{}", "missing field `device_id` at line 1 column 2"},
      {"both required missing", R"({"workspaces_":[]})", "missing field `device_id` at line 1 column 18"},
      {"workspaces missing", R"({"device_id":"d"})", "missing field `workspaces` at line 1 column 17"},
      {"key case differs", R"({"Device_id":"d","workspaces":[]})", "missing field `device_id` at line 1 column 33"},
      {"duplicate key", R"({"device_id":"a","device_id":"a","workspaces":[]})",
       "duplicate field `device_id` at line 1 column 28"},
      {"duplicate key with blanks", R"({"device_id":"a", "device_id"  :"a"})",
       "duplicate field `device_id` at line 1 column 31"},
      {"duplicate in runtime", R"({"device_id":"d","workspaces":[],"runtime":{"mode":"x","mode":"y"}})",
       "duplicate field `mode` at line 1 column 61"},
      {"workspace missing label", R"({"device_id":"d","workspaces":[{"path":"/p","fingerprint":"f"}]})",
       "missing field `label` at line 1 column 62"},
      // types
      {"integer for text", R"({"device_id":5,"workspaces":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"negative integer", R"({"device_id":-5,"workspaces":[]})",
       "invalid type: integer `-5`, expected a string at line 1 column 15"},
      {"float", R"({"device_id":1.0,"workspaces":[]})",
       "invalid type: floating point `1`, expected a string at line 1 column 16"},
      {"exponent float", R"({"device_id":1e3,"workspaces":[]})",
       "invalid type: floating point `1000`, expected a string at line 1 column 16"},
      {"small float", R"({"device_id":0.00015,"workspaces":[]})",
       "invalid type: floating point `0.00015`, expected a string at line 1 column 20"},
      {"negative zero", R"({"device_id":-0,"workspaces":[]})",
       "invalid type: floating point `-0`, expected a string at line 1 column 15"},
      {"huge float", R"({"device_id":1e300,"workspaces":[]})",
       "invalid type: floating point `1" + zeros300 + "`, expected a string at line 1 column 18"},
      {"beyond u64", R"({"device_id":18446744073709551616,"workspaces":[]})",
       "invalid type: floating point `18446744073709552000`, expected a string at line 1 column 33"},
      {"out of range", R"({"device_id":1e400,"workspaces":[]})", "number out of range at line 1 column 18"},
      {"ten thousand digits", R"({"device_id":1)" + std::string(10000, '0') + "}",
       "number out of range at line 1 column 10014"},
      {"tiny fraction", R"({"device_id":0.)" + std::string(10000, '0') + "1}",
       "invalid type: floating point `0`, expected a string at line 1 column 10016"},
      {"smallest double", R"({"device_id":5e-324,"workspaces":[]})",
       "invalid type: floating point `0." + std::string(323, '0') + "5`, expected a string at line 1 column 19"},
      {"bad exponent", R"({"device_id":1e+,"workspaces":[]})", "invalid number at line 1 column 17"},
      {"bad hex escape", R"({"device_id":"\u12G4","workspaces":[]})", "invalid escape at line 1 column 19"},
      {"truncated hex escape", R"({"device_id":"\u12)", "EOF while parsing a string at line 1 column 18"},
      {"out of range when skipped", R"({"x":1e400,"device_id":"d","workspaces":[]})", ""},
      {"boolean for text", R"({"device_id":true,"workspaces":[]})",
       "invalid type: boolean `true`, expected a string at line 1 column 17"},
      {"null for required text", R"({"device_id":null,"workspaces":[]})",
       "invalid type: null, expected a string at line 1 column 17"},
      {"list for text", R"({"device_id":["x"],"workspaces":[]})",
       "invalid type: sequence, expected a string at line 1 column 13"},
      {"null runtime", R"({"device_id":"d","workspaces":[],"runtime":null})",
       "invalid type: null, expected struct RuntimeConfig at line 1 column 47"},
      {"null token", R"({"device_id":"d","workspaces":[],"token":null})", ""},
      {"map for list", R"({"device_id":"d","workspaces":{}})",
       "invalid type: map, expected a sequence at line 1 column 30"},
      {"text for flag", R"({"device_id":"d","workspaces":[{"label":"l","path":"/p","fingerprint":"f","is_git_repo":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 93"},
      {"escaped text in message", R"({"device_id":"d","workspaces":[],"runtime":{"args":"a\"\n\u0001\u00e9"}})",
       "invalid type: string \"a\\\"\\n\\u{1}\xC3\xA9\", expected a sequence at line 1 column 70"},
      {"number for path", R"({"device_id":"d","workspaces":[{"label":"l","path":7,"fingerprint":"f"}]})",
       "invalid type: integer `7`, expected path string at line 1 column 52"},
      {"list for env", R"({"device_id":"d","workspaces":[],"runtime":{"env":[]}})",
       "invalid type: sequence, expected a map at line 1 column 50"},
      {"number in env", R"({"device_id":"d","workspaces":[],"runtime":{"env":{"A":1}}})",
       "invalid type: integer `1`, expected a string at line 1 column 56"},
      {"text for the file", R"("config")", "invalid type: string \"config\", expected struct ConnectorConfig at line 1 column 8"},
      // list form
      {"list form", R"([null,"d",null,null,[],null,[]])", ""},
      {"list form short", R"([null,"d",null,null])",
       "invalid length 4, expected struct ConnectorConfig with 7 elements at line 1 column 20"},
      {"list form long", R"([null,"d",null,null,[],null,[],1])", "trailing characters at line 1 column 32"},
      {"list form workspace short", R"([null,"d",null,null,[["l","/p","f",null,null]]])",
       "invalid length 5, expected struct WorkspaceConfig with 7 elements at line 1 column 45"},
      {"list form workspace of six", R"([null,"d",null,null,[["l","/p","f",null,null,null]]])", ""},
      // nesting
      {"deep nesting under unknown key", R"({"x":)" + deep(200000, true) + R"(,"device_id":"d","workspaces":[]})", ""},
      {"deep nesting truncated", R"({"x":)" + deep(200000, false), "EOF while parsing a list at line 1 column 200005"},
      {"deep nesting as the file", deep(200000, false), "invalid type: sequence, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = deserialize_connector_config(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().full());
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().full(), c.want) << c.name;
    }
  }
}

TEST(ConfigReader, ReadsValuesAndDefaults) {
  auto c = deserialize_connector_config(R"({
    "workspaces": [{"label": "caf\u00e9", "path": "/w", "fingerprint": "fp", "repo_name": null,
                    "unknown": {"a": [1, 2.5e-3, "x"]}}],
    "device_id": "",
    "server_url": "https://h/",
    "runtime": {"env": {"B": "1", "A": "2", "B": "3"}, "args": []}
  })");
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->server_url, "https://h/");
  EXPECT_EQ(c->device_id, "");
  EXPECT_EQ(c->token, std::nullopt);
  ASSERT_EQ(c->workspaces.size(), 1u);
  EXPECT_EQ(c->workspaces[0].label, "caf\xC3\xA9");
  EXPECT_FALSE(c->workspaces[0].is_git_repo);
  EXPECT_EQ(c->runtime.env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));
  EXPECT_EQ(c->runtime.provider, "deepseek-tui");
  EXPECT_EQ(c->runtime.mode, "exec");
  EXPECT_EQ(c->runtime.permission, "full-access");

  auto rt = deserialize_runtime_config("[]");
  ASSERT_TRUE(rt);
  EXPECT_EQ(*rt, default_runtime_config());
  auto ws = deserialize_workspace_config(R"(["l","/p","f",null,"u","main",true])");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->repo_remote_url, "u");
  EXPECT_TRUE(ws->is_git_repo);
}

}  // namespace
}  // namespace tc
