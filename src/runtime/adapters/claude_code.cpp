// One task on Claude Code: the prompt on the command line (on standard input
// when it is too long for one argument), stream-json lines
// on standard output, the outcome from its exit code and the failure the
// stream reports.
#include "runtime/adapters/claude_code.h"

#include <chrono>
#include <filesystem>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/trace.h"
#include "common/unicode.h"
#include "platform/process.h"
#include "runtime/adapters/adapters.h"
#include "runtime/adapters/cmd_batch_args.h"
#include "runtime/adapters/failure.h"
#include "runtime/adapters/model_settings.h"
#include "runtime/adapters/payloads.h"
#include "common/utf8.h"
#include "runtime/adapters/run_contract.h"
#include "runtime/adapters/run_skeleton.h"
#include "runtime/discovery/discovery.h"
#include "runtime/discovery/launch_plan.h"
#include "runtime/discovery/search_path.h"
#include "runtime/discovery/settings.h"

namespace tc::adapters {
namespace {

constexpr const char* kClaude = "claude-code";

std::string count(std::size_t n) { return std::to_string(n); }

}  // namespace

RuntimeRunResult run_claude_code(const RuntimeRunRequest& request) {
  const CliRun cli(request);
  const config::RuntimeConfig& runtime = cli.runtime;

  TC_ASSIGN(std::filesystem::path discovered, discovery::discover_claude_code(runtime.command));
  const discovery::LaunchPlan plan = discovery::resolve_command_launch(path_text(discovered));
  const std::string model = claude_model(request.config);
  TC_ASSIGN(const std::string base_url, claude_base_url(request.config));
  // The key goes into the child's environment only: never traced or printed.
  TC_ASSIGN(const std::string api_key, claude_api_key(request.config));
  const std::string& cwd = cli.cwd;

  bool prompt_on_stdin = claude_prompt_on_stdin(request.prompt);
  std::vector<std::string> args = claude_runtime_args(cli.session, request.prompt, model, cli.permission, prompt_on_stdin);
  Result<std::vector<std::string>> argv = launch_argv(plan, args);
  // A whole line can be too long where the prompt alone is not: Windows
  // counts the line, and cmd.exe takes 8,191 characters of it. Through
  // cmd.exe no argument can hold a line break either.
  if (!prompt_on_stdin && (!argv || !platform::command_line_fits(*argv))) {
    prompt_on_stdin = true;
    args = claude_runtime_args(cli.session, request.prompt, model, cli.permission, prompt_on_stdin);
    argv = launch_argv(plan, args);
  }
  if (!argv) return fail(std::move(argv).error());
  const std::string command = command_display(path_text(plan.executable), plan.prefix_args);
  const std::string shown_base_url = redact_url(base_url);

  cli.trace_spawn_prepare("claude_code_spawn_prepare", args.size(), command);
  write_stderr_line("spawning claude-code runtime: " + command + " cwd=" + cwd + " prompt_chars=" + cli.prompt_chars +
                    " base_url=" + shown_base_url + " model=" + model + " resume=" + cli.resume);

  ChildRun run;
  run.spawn.argv = std::move(*argv);
  run.spawn.cwd = cwd;
  run.spawn.env_set = claude_child_env(base_url, api_key, model, runtime.env);
  run.spawn.stdin_mode = platform::StdioMode::Null;
  // Print mode reads the prompt from standard input when the line cannot carry it.
  if (prompt_on_stdin) run.stdin_text = request.prompt;
  run.name = "claude-code";
  run.source = kClaude;
  // Killed by the cancel handler, the run goes on to its closing event.
  run.cancel_tests = {.before_trim = false, .at_end_of_output = false, .after_exit = false};
  // The task's failure event carries the outer message only: the cause goes to standard error.
  run.spawn_failed = [&](Error error) {
    Error failed = context_spawn_claude_code(std::move(error), command, cwd);
    write_stderr_line(failed.full());
    return failed;
  };
  std::size_t line_count = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> stream_failure;
  run.line = [&](const std::string& line) {
    cli.trace_stdout_line("claude_code_stdout_line", ++line_count, line);
    if (!session_id) session_id = claude_session_candidate(line);
    if (!stream_failure) stream_failure = claude_stream_failure(line);
    return emit_output_payload(*request.sink, cli.command_id, map_claude_event(line), true);
  };
  TC_ASSIGN(const ChildEnd end, run_child(*request.sink, run));
  const platform::ExitStatus& status = end.status;
  const std::string stderr_text = end.stderr_text();
  const std::string trimmed(trim_unicode(stderr_text));
  const std::string status_text = status.text();
  const bool exit_failed = runtime_exit_failed(status);
  const bool succeeded = !exit_failed && !stream_failure;

  std::string failure;
  if (!succeeded)
    failure = claude_failure_text(stream_failure, trimmed,
                                  stream_failure ? "Claude Code reported an error"
                                                 : "claude-code exited with " + status_text +
                                                       " before writing stdout/stderr. command=" + command +
                                                       " model=" + model + " base_url=" + shown_base_url);
  write_connector_trace(cli.command_id, "claude_code_exited",
                        "task_id=" + cli.task + " status=" + status_text + " stdout_lines=" + count(line_count) +
                            " stderr_chars=" + count(count_chars(trimmed)) + " elapsed_ms=" + cli.elapsed() +
                            " failure=" + one_line_preview(failure));

  TC_TRY(cli.close("Claude Code", trimmed,
                   {.runtime = std::string(runtime_kind_id(request.provider.kind)),
                    .content = succeeded ? std::string() : failure,
                    .succeeded = succeeded,
                    .diagnostic_status = succeeded ? std::string("ready") : classify_runtime_failure(failure),
                    .message = succeeded ? Json(nullptr) : Json(runtime_failure_hint(RuntimeKind::claude_code, failure)),
                    .title = succeeded ? "Claude Code completed" : "Claude Code execution failed"}));
  if (exit_failed) return fail(failure);
  if (stream_failure) return fail("claude-code reported failure: " + failure);
  return session_id;
}

}  // namespace tc::adapters
