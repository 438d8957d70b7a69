#include <gtest/gtest.h>

#include "runtime/adapters/failure.h"

namespace tc {
using namespace tc::adapters;
namespace {

TEST(RuntimeFailure, Classify) {
  std::pair<const char*, const char*> cases[] = {
      {"", "exec_failed"},
      {"No such file or directory (os error 2)", "missing_binary"},
      {"command NOT FOUND", "missing_binary"},
      {"Tessaryn Connector installation is incomplete: missing local AI coding runtime", "missing_binary"},
      {"failed to spawn: Access Is Denied", "missing_binary"},  // order decides
      {"Permission Denied (os error 13)", "permission_denied"},
      {"ACCESS IS DENIED", "permission_denied"},
      {"Login required", "login_required"},
      {"invalid credentials", "login_required"},
      {"the authorized folder cannot be opened: permission denied", "login_required"},
      {"CodeX CLI is not installed or not on PATH", "exec_failed"},
      {"Claude Code CLI is not installed or not on PATH", "exec_failed"},
      {"unsupported", "exec_failed"},
      {"Version 1.2 is Unsupported", "unsupported_version"},
      {"unsupported runtime version", "unsupported_version"},
      {"version mismatch", "exec_failed"},
      {"timed out after 30 seconds waiting for --version; the runtime was stopped", "exec_failed"},
      {"ÉCHEC NOT FOUND", "missing_binary"},
  };
  for (auto [text, kind] : cases) EXPECT_EQ(classify_runtime_failure(text), kind) << text;
}

TEST(RuntimeFailure, Hints) {
  const std::string generic =
      "Local AI coding runtime failed. Check the connector terminal output and runtime configuration. Detail: ";
  const std::string t1 =
      "CodeX CLI was not detected automatically. Install CodeX CLI, then run `tessaryn-connector runtime set "
      "--provider codex-cli`, or pass `--command <path-to-codex>` for a custom install.";
  const std::string t5 =
      "Claude Code needs a valid local API configuration. Ensure ANTHROPIC_BASE_URL and ANTHROPIC_API_KEY are set "
      "through the connector/Oskel gateway, then restart `tessaryn-connector run`.";
  const std::string t7 =
      "DeepSeek-TUI runtime was not found. Install it with `npm i -g codewhale`, reinstall the full connector "
      "package, or set DEEPSEEK_TUI_BIN for development. Detail: ";
  struct Case {
    const char* provider;
    const char* text;
    std::string hint;
  } cases[] = {
      {"codex-cli", "", generic},
      {"codex-cli", "codex: not found", t1},
      {"codex-cli", "Please LOGIN",
       "CodeX CLI needs local login. Run `codex login` in a local terminal, then restart `tessaryn-connector run`."},
      {"codex-cli", "permission denied",
       "CodeX CLI could not access the authorized workspace. Check local filesystem permissions and the workspace "
       "path."},
      {"Codex-CLI", "not found", generic + "not found"},
      {" codex-cli", "not found", generic + "not found"},
      {"codex", "not found", generic + "not found"},
      {"claude", "auth failed", t5},
      {"claude-code", "Not Found",
       "Claude Code CLI was not detected automatically. Install Claude Code, then run `tessaryn-connector runtime "
       "set --provider claude-code`, or pass `--command <path-to-claude>` for a custom install."},
      {"claude-code", "access is denied",
       "Claude Code could not access the authorized workspace. Check local filesystem permissions and the "
       "workspace path."},
      {"claude", "unsupported version", generic + "unsupported version"},
      {"deepseek-tui", "Missing Runtime", t7 + "Missing Runtime"},
      {"deepseek", "no such file", t7 + "no such file"},
      {"deepseek-tui", "login needed", generic + "login needed"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_failure_hint(parse_runtime_provider(c.provider).kind, c.text), c.hint) << c.provider << c.text;
}

}  // namespace
}  // namespace tc
