// One task on CodeX CLI: options from its help text, the prompt on standard
// input, JSON lines on standard output, the outcome from its exit code.
#include "runtime/adapters/codex_cli.h"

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

constexpr const char* kCodex = "codex-cli";

// Keeps request order. The match is a case-sensitive prefix, so "image/png" is kept while
// "text/plain" is left out without an error.
std::vector<std::string> image_paths(const std::vector<TaskAttachment>& attachments) {
  std::vector<std::string> paths;
  for (const auto& a : attachments)
    if (a.content_type.starts_with("image/")) paths.push_back(path_utf8(a.local_path));
  return paths;
}

std::string count(std::size_t n) { return std::to_string(n); }

}  // namespace

// Discovers the program, resolves how to launch it, picks options by probing its help, then runs
// it once with callbacks that trace and forward each output line. cli.close comes after run_child
// has produced an end, and covers both the good and the failed exit.
RuntimeRunResult run_codex_cli(const RuntimeRunRequest& request) {
  const CliRun cli(request);
  const config::RuntimeConfig& runtime = cli.runtime;
  const std::string& command_id = cli.command_id;
  const std::string& task = cli.task;

  TC_ASSIGN(std::filesystem::path discovered, discovery::discover_codex_cli(runtime.command));
  const std::string original = path_text(discovered);
  const discovery::LaunchPlan plan = discovery::resolve_command_launch(original);

  const CodexArgsInput input{runtime.mode, cli.permission, cli.session, runtime.args, image_paths(request.attachments)};
  // The probe runs the discovered program itself, while the real run further down goes through the
  // launch plan.
  TC_ASSIGN(std::vector<std::string> args, codex_runtime_args(input, [&](const std::vector<std::string>& words) {
              return probe_codex_help(original, words);
            }));

  const std::string& cwd = cli.cwd;
  const std::string executable = path_text(plan.executable);
  const std::string command = command_display(executable, plan.prefix_args);
  // Counts characters, not bytes, over the runtime arguments alone; the plan's prefix arguments
  // are counted separately in the trace.
  std::size_t arg_chars = 0;
  for (const auto& a : args) arg_chars += count_chars(a);

  // Arguments and prompt appear here as counts, so neither the user's text nor the configured
  // values are written out by this line.
  const std::string resolved = "original=" + original + " strategy=" + plan.strategy + " executable=" + executable +
                               " prefix_args=" + count(plan.prefix_args.size()) + " cwd=" + cwd +
                               " arg_count=" + count(args.size()) + " arg_chars=" + count(arg_chars) +
                               " prompt_chars=" + cli.prompt_chars + " shim_parse=" + plan.shim_parse;
  write_connector_trace(command_id, "codex_command_resolved", "task_id=" + task + " " + resolved);
  write_stderr_line("codex command resolved: " + resolved);
  cli.trace_spawn_prepare("codex_spawn_prepare", args.size(), command);
  write_stderr_line("spawning codex runtime: " + command + " cwd=" + cwd + " prompt_chars=" + cli.prompt_chars +
                    " arg_count=" + count(args.size()) + " resume=" + cli.resume);

  ChildRun run;
  // Escaping for a batch file happens here and can fail, in which case nothing is spawned. The
  // counts traced above are of the arguments before escaping.
  TC_ASSIGN(run.spawn.argv, launch_argv(plan, args));
  run.spawn.cwd = cwd;
  run.spawn.env_set = runtime.env;
  // Its own thread, so a CLI that writes much before it reads cannot stall us.
  run.stdin_text = request.prompt;
  run.name = "codex";
  run.source = kCodex;
  run.track_after_stdin = true;
  // The callbacks capture locals by reference, so those locals have to outlive the run_child call
  // that uses them.
  run.spawn_failed = [&](Error error) {
    write_connector_trace(command_id, "codex_spawn_failed",
                          "task_id=" + task + " command=" + command + " cwd=" + cwd + " error=" + error.plain());
    write_stderr_line("failed to spawn codex runtime: " + command + " cwd=" + cwd + " error=" + error.plain());
    // The error is moved away here, so both log lines above must read error.plain() first.
    return context_spawn_codex(std::move(error), command, cwd);
  };
  run.spawned = [&](std::uint32_t pid) {
    write_connector_trace(command_id, "codex_spawned",
                          "task_id=" + task + " pid=" + std::to_string(pid) + " elapsed_ms=" + cli.elapsed());
  };
  // Declared ahead of the callbacks that update them: line_count is read again at exit, and
  // session_id becomes the result of the whole run.
  std::size_t line_count = 0;
  std::optional<std::string> session_id;
  run.line = [&](const std::string& line) {
    cli.trace_stdout_line("codex_stdout_line", ++line_count, line);
    // The first id found wins; later lines are no longer searched, so a different id further on
    // cannot replace it.
    if (!session_id) {
      session_id = codex_session_candidate(line);
      if (session_id)
        write_connector_trace(command_id, "codex_session_captured",
                              "task_id=" + task + " session_id=" + *session_id + " elapsed_ms=" + cli.elapsed());
    }
    // A line that carried the session id is still mapped and emitted like the others, and the
    // result of emitting goes back to the runner.
    return emit_output_payload(*request.sink, command_id, map_codex_event(line), true);
  };
  run.exited = [&](const platform::ExitStatus& status) {
    write_connector_trace(command_id, "codex_exited",
                          "task_id=" + task + " status=" + status.text() +
                              " stdout_lines=" + count(line_count) + " elapsed_ms=" + cli.elapsed());
  };
  TC_ASSIGN(const ChildEnd end, run_child(*request.sink, run));

  const std::string status_text = end.status.text();
  const std::string trimmed(trim_unicode(end.stderr_text()));
  // Decided from the exit status alone: error events seen on standard output do not by themselves
  // make the run fail.
  const bool failed = runtime_exit_failed(end.status);
  // The closing report goes out before the failure is returned, so a failed run is closed as well.
  // Its content holds only the exit status; the trimmed error output is used for the diagnosis and
  // the hint.
  TC_TRY(cli.close("CodeX CLI", trimmed,
                   {.runtime = std::string(runtime_kind_id(request.provider.kind)),
                    .content = failed ? "codex-cli exited with " + status_text : std::string(),
                    .succeeded = !failed,
                    .diagnostic_status = failed ? classify_runtime_failure(trimmed) : std::string("ready"),
                    .message = failed ? Json(runtime_failure_hint(RuntimeKind::codex_cli, trimmed)) : Json(nullptr),
                    .title = failed ? "CodeX CLI 执行失败" : "CodeX CLI 已完成"}));
  // The returned error adds the trimmed error output to the status text. A failed run returns no
  // session id, even if one was captured and traced.
  if (failed) return fail("codex-cli exited with " + status_text + ": " + trimmed);
  // Empty when no line carried an id, also when this run was asked to resume a session.
  return session_id;
}

}  // namespace tc::adapters
