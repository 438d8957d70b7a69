/*
 * Sorts a runtime's failure text into one kind by looking for fixed phrases, then pairs that kind
 * with the runtime to choose the advice shown to the user. The hint function runs the classifier
 * itself, so callers pass the raw text. The first matching test decides, so the order of the tests
 * is part of the result.
 */
#include "runtime/adapters/failure.h"

#include <initializer_list>

#include "runtime/discovery/env_text.h"

namespace tc::adapters {
namespace {

// Plain substring search: a word also matches inside a longer one.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string classify_runtime_failure(std::string_view text) {
  // Phrases below must be written in lower case, or they can never match.
  std::string t = ascii_lower(text);
  // A start refused for its command line's length is no missing program.
  if (t.find("argument list too long") != std::string::npos) return "exec_failed";
  // Tested before the login words, so "auth file not found" gives "missing_binary", not
  // "login_required".
  if (contains_any(t, {"not found", "no such file", "cannot find", "missing", "installation is incomplete",
                       "failed to spawn"}))
    return "missing_binary";
  // "auth" also catches "unauthorized" and "authentication".
  if (contains_any(t, {"login", "auth", "credential"})) return "login_required";
  if (contains_any(t, {"permission denied", "access is denied"})) return "permission_denied";
  // "unsupported version" gives "unsupported_version"; "version check crashed" gives
  // "exec_failed".
  if (t.find("version") != std::string::npos)
    return t.find("unsupported") != std::string::npos ? "unsupported_version" : "exec_failed";
  return "exec_failed";
}

std::string runtime_failure_hint(RuntimeKind runtime, std::string_view text) {
  std::string kind = classify_runtime_failure(text);
  // The answer for every pair without advice of its own, such as "exec_failed" under any runtime;
  // it carries the raw text, so the detail is not lost.
  std::string generic =
      "Local AI coding runtime failed. Check the connector terminal output and runtime configuration. Detail: " +
      std::string(text);
  if (runtime == RuntimeKind::codex_cli) {
    if (kind == "missing_binary")
      return "CodeX CLI was not detected automatically. Install CodeX CLI, then run `tessaryn-connector runtime "
             "set --provider codex-cli`, or pass `--command <path-to-codex>` for a custom install.";
    if (kind == "login_required")
      return "CodeX CLI needs local login. Run `codex login` in a local terminal, then restart "
             "`tessaryn-connector run`.";
    if (kind == "permission_denied")
      return "CodeX CLI could not access the authorized workspace. Check local filesystem permissions and the "
             "workspace path.";
  } else if (runtime == RuntimeKind::claude_code) {
    if (kind == "missing_binary")
      return "Claude Code CLI was not detected automatically. Install Claude Code, then run `tessaryn-connector "
             "runtime set --provider claude-code`, or pass `--command <path-to-claude>` for a custom install.";
    if (kind == "login_required")
      return "Claude Code needs a valid local API configuration. Ensure ANTHROPIC_BASE_URL and ANTHROPIC_API_KEY "
             "are set through the connector/Oskel gateway, then restart `tessaryn-connector run`.";
    if (kind == "permission_denied")
      return "Claude Code could not access the authorized workspace. Check local filesystem permissions and the "
             "workspace path.";
  } else if (runtime == RuntimeKind::deepseek_tui) {
    // Only this kind has its own advice here; login and permission failures of this runtime get
    // the generic text.
    if (kind == "missing_binary")
      return "DeepSeek-TUI runtime was not found. Install it with `npm i -g codewhale`, reinstall the full "
             "connector package, or set DEEPSEEK_TUI_BIN for development. Detail: " +
             std::string(text);
  }
  return generic;
}

}  // namespace tc::adapters
