#include "platform/process.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "platform/process_internal.h"

namespace tc::platform {
namespace {

// Keeps what fits of `piece` within `limit` bytes; the rest is dropped and
// marks the text cut. The text never grows its room past the limit.
void keep_within(std::string& text, bool& cut, std::string_view piece, std::size_t limit) {
  const std::size_t room = limit - std::min(limit, text.size());
  if (piece.size() > room) {
    cut = true;
    piece = piece.substr(0, room);
  }
  const std::size_t need = text.size() + piece.size();
  if (need > text.capacity()) text.reserve(std::min(limit, std::max(need, 2 * text.capacity())));
  text.append(piece);
}

}  // namespace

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
  // One read of each pipe lands here, then what fits goes to the run.
  std::string fresh[2];
  std::string* const sinks[2] = {&fresh[0], &fresh[1]};
  // stop_when is asked at least this often.
  const std::chrono::milliseconds turn(capture.stop_when ? 100 : 1000);
  while (pipes[0].is_open() || pipes[1].is_open()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (capture.stop_when && capture.stop_when(run))) {
      run.timed_out = true;
      break;
    }
    if (!detail::read_outputs(pipes, sinks, std::min(left, turn))) break;
    keep_within(run.stdout_text, run.stdout_cut, fresh[0], capture.max_output_bytes);
    keep_within(run.stderr_text, run.stderr_cut, fresh[1], capture.max_output_bytes);
    fresh[0].clear();
    fresh[1].clear();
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
