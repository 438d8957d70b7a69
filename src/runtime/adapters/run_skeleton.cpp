#include "runtime/adapters/run_skeleton.h"

#include "common/crypto.h"
#include "common/json.h"
#include "common/trace.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "runtime/adapters/failure.h"
#include "runtime/discovery/settings.h"

namespace tc::adapters {

Result<ChildEnd> run_child(RunSink& sink, const ChildRun& run) {
  platform::SpawnOptions options = run.spawn;
  const std::string tag = uuid_v4();
  options.env_set[kRunTagEnv] = tag;
  // A killed connector takes its runtime along (this thread lives as long as
  // the child; on Windows the job goes with the connector).
  options.die_with_parent = true;
  if (run.stdin_text) options.stdin_mode = platform::StdioMode::Pipe;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  auto started = platform::spawn_process(options);
  if (!started) return fail(run.spawn_failed(std::move(started).error()));

  // From here the child is killed and reaped on every way out but a normal exit.
  RuntimeChild child(std::move(*started));
  child.set_tag(tag);
  if (!run.track_after_stdin) child.track(sink);
  if (run.stdin_text) {
    platform::PipeEnd stdin_pipe = child.process().take_stdin();
    if (!stdin_pipe.is_open()) return fail("missing " + run.name + " stdin");
    TC_TRY_CTX(write_stdin_async(std::move(stdin_pipe), *run.stdin_text),
               "failed to write prompt to " + run.name + " stdin");
  }
  if (run.spawned) run.spawned(child.pid());
  if (run.track_after_stdin) child.track(sink);

  if (!child.process().stdout_pipe().is_open()) return fail("missing " + run.name + " stdout");
  LineReader lines(child.process().take_stdout());
  std::optional<OutputReader> stderr_reader;
  if (child.process().stderr_pipe().is_open()) {
    TC_ASSIGN(OutputReader reader, OutputReader::start(child.process().take_stderr()));
    stderr_reader.emplace(std::move(reader));
  }

  // The events of the lines read in one go are journaled in one write and
  // queued together, before the next wait for the runtime.
  struct Flush {
    RunSink& sink;
    ~Flush() { (void)sink.flush(); }
  } flush_at_exit{sink};
  auto cancelled = [&]() -> Result<ChildEnd> {
    TC_TRY(sink.flush());
    child.kill_and_reap();
    if (run.cancelled) run.cancelled();
    return fail(std::string(kTaskCancelledByUser));
  };
  // A process the child started may hold its output open after the child
  // itself is gone: once it exited, the output gets the same grace and
  // limit as standard error, then it counts as ended. A cancel also stops
  // the wait. While bytes come, the child is looked at once a slice.
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  std::chrono::steady_clock::time_point next_look{};
  auto give_up = [&](bool quiet) {
    const auto now = std::chrono::steady_clock::now();
    if (!quiet && now < next_look) return false;
    next_look = now + kReadSlice;
    if (sink.cancelled()) return true;
    if (!exited_at && child.process().has_exited()) exited_at = now;
    return exited_at && now - *exited_at >= (quiet ? kStderrGrace : kStderrLimit);
  };
  const CancelTests& tests = run.cancel_tests;
  for (;;) {
    if (!lines.ready()) TC_TRY(sink.flush());
    auto next = lines.next_line(give_up);
    if (next && !*next) break;
    if (sink.cancelled()) return cancelled();
    if (!next) {
      TC_TRY(sink.flush());
      return fail(std::move(next).error().context("failed to read " + run.name + " stdout"));
    }
    if (tests.before_trim && sink.cancelled()) return cancelled();
    if (!lines.dropped() && is_blank(**next)) continue;
    sink.hold();
    // A cut line is no whole record of the runtime's: only its cut is told.
    TC_ASSIGN(EmitOutcome outcome,
              lines.dropped() ? emit_output_payload(sink, {}, cut_line_payload(run.source, **next, lines.dropped()), false)
                              : run.line(**next));
    if (outcome == EmitOutcome::Cancelled) return cancelled();
  }
  TC_TRY(sink.flush());

  lines.close();
  if (tests.at_end_of_output && sink.cancelled()) return cancelled();
  ChildEnd end;
  TC_ASSIGN(end.status, child.wait());
  if (run.exited) run.exited(end.status);
  if (tests.after_exit && sink.cancelled()) return cancelled();
  // Standard error's grace runs from the exit too, so that both outputs
  // together are read within the limit after it.
  if (stderr_reader) end.err = stderr_reader->join(kStderrGrace, kStderrLimit, exited_at);
  return end;
}

CliRun::CliRun(const RuntimeRunRequest& request)
    : request(request),
      command_id(request.connector_command_id),
      started(std::chrono::steady_clock::now()),
      task(std::to_string(request.task_id)),
      runtime(discovery::effective_runtime_config(request.config)),
      permission(run_permission(runtime, request.permission_override)),
      session(resume_session_id(request.resume_session)),
      cwd(strip_verbatim_prefix(request.workspace_path)),
      prompt_chars(std::to_string(count_chars(request.prompt))),
      resume(session ? "true" : "false") {}

std::string CliRun::elapsed() const { return std::to_string(elapsed_ms(started)); }

void CliRun::trace_spawn_prepare(std::string_view phase, std::size_t arg_count, const std::string& command) const {
  write_connector_trace(command_id, phase,
                        "task_id=" + task + " cwd=" + cwd + " prompt_chars=" + prompt_chars +
                            " arg_count=" + std::to_string(arg_count) + " resume=" + resume + " command=" + command);
}

void CliRun::trace_stdout_line(std::string_view phase, std::size_t n, const std::string& line) const {
  write_connector_trace(command_id, phase,
                        "task_id=" + task + " line=" + std::to_string(n) +
                            " chars=" + std::to_string(count_chars(line)) + " elapsed_ms=" + elapsed());
}

Result<void> CliRun::close(const std::string& display_name, const std::string& trimmed,
                           const ClosingPayload& closing) const {
  RunSink& sink = *request.sink;
  if (!trimmed.empty()) {
    Json p = runtime_stderr_payload(closing.runtime, display_name, trimmed, classify_runtime_failure(trimmed),
                                    !closing.succeeded);
    TC_TRY(sink.emit(kEventTypeRun, std::move(p), std::string(kStatusRunning)));
  }
  return sink.emit(kEventTypeRun, closing_payload(closing), std::string(closing.succeeded ? kStatusActive : kStatusFailed));
}

}  // namespace tc::adapters
