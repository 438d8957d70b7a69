#include "platform/process.h"

#include <algorithm>
#include <thread>

#include "platform/process_internal.h"

namespace tc::platform {

Result<CapturedRun> run_captured(SpawnOptions options, const CaptureOptions& capture) {
  options.stdin_mode = capture.stdin_text ? StdioMode::Pipe : StdioMode::Null;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  TC_ASSIGN(ChildProcess child, spawn_process(options));

  std::thread writer;
  if (capture.stdin_text) {
    writer = std::thread([pipe = child.take_stdin(), text = *capture.stdin_text]() mutable {
      // A failure means the child closed its end; what it read is enough.
      (void)pipe.write_all(text.data(), text.size());
    });
  }

  CapturedRun run;
  auto deadline = std::chrono::steady_clock::now() + capture.timeout;
  PipeEnd pipes[2] = {child.take_stdout(), child.take_stderr()};
  std::string* const sinks[2] = {&run.stdout_text, &run.stderr_text};
  // stop_when is asked at least this often.
  const std::chrono::milliseconds turn(capture.stop_when ? 100 : 1000);
  while (pipes[0].is_open() || pipes[1].is_open()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (capture.stop_when && capture.stop_when(run))) {
      run.timed_out = true;
      break;
    }
    if (!detail::read_outputs(pipes, sinks, std::min(left, turn))) break;
  }
  if (run.timed_out) child.kill_group();
  pipes[0].close();
  pipes[1].close();
  if (writer.joinable()) writer.join();
  auto status = child.wait();
  if (!status) return fail(std::move(status).error());
  run.status = *status;
  return run;
}

}  // namespace tc::platform
