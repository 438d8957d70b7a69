/*
 * Checks how stored runtime settings and environment overrides combine into the values in force.
 * The text helpers come first, since provider and permission names are compared only after
 * trimming and lower-casing. The settings tests then set or unset an override variable, call the
 * matching effective_ function and compare. Each setting has its own rule for what is normalised
 * and when an override is ignored, so the cases differ between them on purpose.
 */
#include <gtest/gtest.h>

#include "runtime/discovery/env_text.h"
#include "runtime/discovery/settings.h"
#include "support/runtime_sandbox.h"

namespace tc {
using namespace tc::discovery;
namespace {

using test::ScopedEnv;

TEST(EnvText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode("\t\u00a0 x y\u3000\n"), "x y");
  EXPECT_EQ(trim_unicode("\u2003"), "");
  EXPECT_EQ(trim_unicode("\xff "), "\xff");  // ill-formed bytes are kept as text
  EXPECT_TRUE(is_blank(" \u2028 "));
  // Only A to Z change; the bytes of a letter outside ASCII must pass through untouched.
  EXPECT_EQ(ascii_lower("ÀBc"), "Àbc");
}

// A usable override wins, and whichever text is chosen gets trimmed and lower-cased. An unset,
// blank or invalid override falls back to the stored text. Names are not mapped to one another:
// "codex" stays "codex".
TEST(RuntimeSettings, EffectiveProvider) {
  struct Case {
    std::optional<std::string> env;
    std::string stored;
    std::string expected;
  } cases[] = {
      {" Codex-CLI ", "deepseek-tui", "codex-cli"},
      {"   ", " Claude ", "claude"},
      {std::nullopt, "", ""},
      {"codex", "claude-code", "codex"},
      {test::invalid_env_text(), "deepseek", "deepseek"},  // not valid text: absent
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.env)
      env.set(kRuntimeProviderEnv, *c.env);
    else
      env.unset(kRuntimeProviderEnv);
    EXPECT_EQ(effective_runtime_provider(c.stored), c.expected) << c.stored;
  }
}

TEST(RuntimeSettings, EffectiveConfigAppliesOverridesToACopy) {
  ScopedEnv env;
  env.set(kRuntimeProviderEnv, " Codex-CLI ");
  env.set(kRuntimeCommandEnv, "/opt/codex ");
  env.set(kRuntimePermissionEnv, "Full_Access");
  config::ConnectorConfig config;
  config.runtime = config::RuntimeConfig{"deepseek-tui", "/stored", {"--a"}, {{"K", "V"}}, "chat", "default"};
  config::RuntimeConfig eff = effective_runtime_config(config);
  // The provider and permission overrides are normalised, "Full_Access" becoming "full-access",
  // but the command keeps its trailing space. Arguments, environment and the other fields come
  // over from the stored config.
  EXPECT_EQ(eff, (config::RuntimeConfig{"codex-cli", "/opt/codex ", {"--a"}, {{"K", "V"}}, "chat", "full-access"}));
  EXPECT_EQ(config.runtime.provider, "deepseek-tui");

  // An unsupported or blank permission override is skipped without an error, leaving the stored
  // value in force.
  for (const char* ignored : {"read-only", "  "}) {
    env.set(kRuntimePermissionEnv, ignored);
    EXPECT_EQ(effective_runtime_config(config).permission, "default") << ignored;
  }
  env.unset(kRuntimeProviderEnv);
  config.runtime.provider = " Claude ";
  EXPECT_EQ(effective_runtime_config(config).provider, " Claude ");  // not normalised without override
}

// The override is used exactly as written, spaces included, while the stored name is trimmed. When
// one is blank it counts as absent, and with neither left the default is "deepseek-chat".
TEST(RuntimeSettings, EffectiveModel) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> stored;
    std::string expected;
  } cases[] = {
      {" m-1 ", "stored", " m-1 "},
      {std::nullopt, "  stored  ", "stored"},
      {std::nullopt, "   ", "deepseek-chat"},
      {"  ", std::nullopt, "deepseek-chat"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.env)
      env.set(kRuntimeModelEnv, *c.env);
    else
      env.unset(kRuntimeModelEnv);
    config::ConnectorConfig config;
    config.runtime_model = c.stored;
    EXPECT_EQ(effective_runtime_model(config), c.expected);
  }
}

// Input is trimmed, lower-cased and has its underscores turned into hyphens before it is compared;
// blank input means "default".
TEST(RuntimeSettings, ParsePermission) {
  std::pair<const char*, const char*> ok[] = {
      {"", "default"},           {"   ", "default"},         {" DANGER_full_ACCESS ", "danger-full-access"},
      {"auto_review", "auto-review"}, {"Full-Access", "full-access"}, {"default", "default"},
  };
  for (auto [in, out] : ok) {
    auto r = parse_runtime_permission(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out);
  }
  auto bad = parse_runtime_permission("Read_Only");
  ASSERT_FALSE(bad);
  // The message quotes the normalised name, so "Read_Only" is reported as "read-only".
  EXPECT_EQ(bad.error().full(),
            "unsupported runtime permission: read-only. Supported values: default, auto-review, full-access");
}

TEST(RuntimeSettings, DisplayNames) {
  ScopedEnv env;
  // runtime_display_name lets this variable override its argument, so a value left in the
  // environment would decide every row.
  env.unset(kRuntimeProviderEnv);
  // The two functions differ only in their fallback: for a name they do not know, such as "codex",
  // one answers "DeepSeek-TUI" and the other "local runtime".
  std::tuple<const char*, const char*, const char*> cases[] = {
      {"claude", "Claude Code", "Claude Code"},      {"claude-code", "Claude Code", "Claude Code"},
      {"codex-cli", "CodeX CLI", "CodeX CLI"},       {"deepseek", "DeepSeek-TUI", "DeepSeek-TUI"},
      {"deepseek-tui", "DeepSeek-TUI", "DeepSeek-TUI"}, {"codex", "DeepSeek-TUI", "local runtime"},
      {"", "DeepSeek-TUI", "local runtime"},
  };
  for (auto [provider, runtime_name, provider_name] : cases) {
    EXPECT_EQ(runtime_display_name(provider), runtime_name) << provider;
    EXPECT_EQ(provider_display_name(provider), provider_name) << provider;
  }
  // runtime_display_name follows the provider in force; provider_display_name takes its text as given.
  EXPECT_EQ(runtime_display_name(" Claude "), "Claude Code");
  EXPECT_EQ(provider_display_name(" Claude "), "local runtime");
  env.set(kRuntimeProviderEnv, "codex-cli");
  EXPECT_EQ(runtime_display_name("claude"), "CodeX CLI");
}

}  // namespace
}  // namespace tc
