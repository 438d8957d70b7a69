/*
 * Builds what a Claude Code child is started with: its argument list and its environment
 * variables. The argument builder either carries the prompt or leaves it out, and whoever leaves
 * it out has to supply it on standard input.
 */
#include "common/unicode.h"
#include "platform/process.h"
#include "runtime/adapters/claude_code.h"

namespace tc::adapters {

std::optional<std::string> claude_permission_mode(std::string_view permission) {
  // Case, outer blanks and the choice of "_" or "-" do not matter: " Full_Access " is read as
  // "full-access".
  std::string p = ascii_lower(trim_unicode(permission));
  for (char& c : p)
    if (c == '_') c = '-';
  if (p == "full-access" || p == "danger-full-access") return "bypassPermissions";
  if (p == "auto-review") return "acceptEdits";
  return std::nullopt;
}

std::vector<std::string> claude_runtime_args(const std::optional<std::string>& session_id, const std::string& prompt,
                                             const std::string& model, std::string_view permission) {
  return claude_runtime_args(session_id, prompt, model, permission, claude_prompt_on_stdin(prompt));
}

std::vector<std::string> claude_runtime_args(const std::optional<std::string>& session_id, const std::string& prompt,
                                             const std::string& model, std::string_view permission,
                                             bool prompt_on_stdin) {
  std::vector<std::string> args;
  if (session_id) {
    args.push_back("--resume");
    args.push_back(*session_id);
  }
  args.push_back("-p");
  // "-p" stays even without a prompt after it, as it is what selects print mode.
  if (!prompt_on_stdin) args.push_back(prompt);
  args.insert(args.end(), {"--model", model, "--output-format", "stream-json", "--verbose"});
  // An unknown permission adds no flag, which leaves the mode to the CLI's own settings.
  if (auto mode = claude_permission_mode(permission)) {
    args.push_back("--permission-mode");
    args.push_back(*mode);
  }
  return args;
}

bool claude_prompt_on_stdin(const std::string& prompt) { return !platform::fits_one_argument(prompt); }

std::map<std::string, std::string> claude_child_env(const std::string& base_url, const std::string& api_key,
                                                    const std::string& model,
                                                    const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars{
      {"ANTHROPIC_BASE_URL", base_url}, {"ANTHROPIC_API_KEY", api_key}, {"ANTHROPIC_MODEL", model}};
  for (const auto& [name, value] : env) vars[name] = value;
  // Set again after the loop, because an entry of the same name in `env` has just overwritten it;
  // the key and the model may be overridden that way.
  vars["ANTHROPIC_BASE_URL"] = base_url;
  return vars;
}

}  // namespace tc::adapters
