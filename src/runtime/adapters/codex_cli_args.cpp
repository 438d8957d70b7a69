/*
 * Chooses the command-line options by searching the CLI's own help text for each option's
 * spelling, so an option the help does not show is not passed. codex_runtime_args drives the work:
 * it asks the probe for help, lets codex_args turn the permission into options, then adds the
 * session, configured arguments, images and the standard input marker. probe_codex_help supplies
 * the help by running the program. No state is kept between calls, so each run probes again.
 */
#include "common/unicode.h"
#include "common/utf8.h"
#include "runtime/adapters/codex_cli.h"
#include "runtime/discovery/version_run.h"

namespace tc::adapters {
namespace {

// A plain substring search, so the spelling passed in has to be narrow enough not to match inside
// other words.
bool offers(std::string_view help, std::string_view word) { return help.find(word) != std::string_view::npos; }

// Newer CLIs dropped some options from a subcommand's help but still take
// configuration overrides there; the setting then travels as "-c key=value".
bool offers_config_override(std::string_view help) {
  // The short form is searched with a following comma or space, as in "-c, --config", so that a
  // longer word starting with "-c" does not count.
  return offers(help, "--config") || offers(help, "-c,") || offers(help, "-c ");
}

// Adds two arguments, for example "-c" and approval_policy="never"; the double quotes are part of
// the second one.
void push_config_override(std::vector<std::string>& args, std::string_view key, std::string_view value) {
  args.push_back("-c");
  args.push_back(std::string(key) + "=\"" + std::string(value) + "\"");
}

}  // namespace

CodexPermissionClass codex_permission_class(std::string_view permission) {
  std::string p = ascii_lower(trim_unicode(permission));
  if (p == "full-access" || p == "full_access" || p == "danger-full-access" || p == "danger_full_access")
    return {true, "never", "danger-full-access"};
  if (p == "auto-review" || p == "auto_review") return {false, "on-request", "workspace-write"};
  // Empty and unknown permissions end here, without full access. " Full_Access " is trimmed and
  // folded first, so it matches above.
  return {false, "never", "workspace-write"};
}

void codex_args(std::vector<std::string>& args, std::string_view help, std::string_view permission) {
  const CodexPermissionClass cls = codex_permission_class(permission);
  if (offers(help, "--json")) args.push_back("--json");
  // The bypass option covers approval and sandbox together, hence the early return. Without it in
  // the help, full access is spelled out below as "never" and "danger-full-access".
  if (cls.full_access && offers(help, "--dangerously-bypass-approvals-and-sandbox")) {
    args.push_back("--dangerously-bypass-approvals-and-sandbox");
    if (offers(help, "--skip-git-repo-check")) args.push_back("--skip-git-repo-check");
    return;
  }
  const bool overrides = offers_config_override(help);
  if (offers(help, "--ask-for-approval")) {
    args.push_back("--ask-for-approval");
    args.push_back(cls.approval);
  } else if (offers(help, "-a,") || offers(help, "-a ")) {
    args.push_back("-a");
    args.push_back(cls.approval);
  } else if (overrides) {
    push_config_override(args, "approval_policy", cls.approval);
  }
  if (offers(help, "--sandbox")) {
    args.push_back("--sandbox");
    args.push_back(cls.sandbox);
  } else if (overrides) {
    push_config_override(args, "sandbox_mode", cls.sandbox);
  }
  if (offers(help, "--skip-git-repo-check")) args.push_back("--skip-git-repo-check");
}

Result<std::vector<std::string>> codex_runtime_args(const CodexArgsInput& input, const CodexHelpProbe& probe) {
  std::vector<std::string> args;
  // In any other mode nothing is probed and the vector starts with the configured arguments.
  if (ascii_lower(trim_unicode(input.mode)) == "exec") {
    TC_ASSIGN(std::optional<std::string> help, probe({"exec", "--help"}));
    std::optional<std::string> resume_help;
    if (input.session_id) {
      TC_ASSIGN(resume_help, probe({"exec", "resume", "--help"}));
    }
    // A resume probe that could not start or printed nothing falls back to plain "exec", where the
    // id is passed only if that help offers an option for it.
    if (input.session_id && resume_help && !resume_help->empty()) {
      args = {"exec", "resume"};
      codex_args(args, *resume_help, input.permission);
      // The id is positional here, so it follows the options and precedes the configured
      // arguments.
      args.push_back(*input.session_id);
    } else {
      const std::string help_text = help.value_or("");
      args = {"exec"};
      codex_args(args, help_text, input.permission);
      if (input.session_id) {
        if (offers(help_text, "--resume")) {
          args.push_back("--resume");
          args.push_back(*input.session_id);
        } else if (offers(help_text, "--session-id")) {
          args.push_back("--session-id");
          args.push_back(*input.session_id);
        }
      }
    }
  }
  args.insert(args.end(), input.config_args.begin(), input.config_args.end());
  for (const auto& path : input.image_paths) {
    args.push_back("--image");
    args.push_back(path);
  }
  // Ends option parsing, so these two must stay last: anything appended later would be read as a
  // positional argument.
  args.push_back("--");
  args.push_back("-");
  return args;
}

Result<std::optional<std::string>> probe_codex_help(const std::string& program, const std::vector<std::string>& words) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), words.begin(), words.end());
  discovery::ProbeRun run = discovery::run_probe(argv);
  if (run.end == discovery::ProbeEnd::NotStarted) return std::optional<std::string>{};
  // A run cut short may have printed only part of its help, and options chosen from that could
  // miss some, so it fails instead of returning the text.
  if (run.end == discovery::ProbeEnd::TimedOut || run.end == discovery::ProbeEnd::Stopped) {
    std::string shown;
    for (const auto& w : words) shown += (shown.empty() ? "" : " ") + w;
    return fail("codex help probe '" + shown + "' " + run.failure + "; the runtime was stopped");
  }
  return std::optional<std::string>(run.output.stdout_text + run.output.stderr_text);
}

}  // namespace tc::adapters
