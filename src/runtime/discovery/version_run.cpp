/*
 * Runs a command line under a time limit and remembers successful results. run_probe identifies
 * the files in argv, answers from the store if they still match, and otherwise starts the child
 * and sorts its outcome into a ProbeEnd. The limit and the stop flag are atomics and the store has
 * a mutex, so threads can share them.
 */
#include "runtime/discovery/version_run.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tc::discovery {
namespace {

std::atomic<long long> g_timeout_ms{30000};
std::atomic<bool> g_stopped{false};

// The defaulted comparison needs every field to agree: the id reveals a file swapped for another,
// size and time one rewritten in place.
struct FileIdentity {
  std::string path;
  platform::FileId id;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  bool operator==(const FileIdentity&) const = default;
};

struct Kept {
  std::vector<FileIdentity> files;
  VersionOutput output;
};

// Hold this for every use of kept_runs(). It is free while a child runs, so slow probes do not
// block others; two threads may then run the same command line, and the later result overwrites
// the earlier.
std::mutex g_kept_mutex;
std::map<std::vector<std::string>, Kept>& kept_runs() {
  static std::map<std::vector<std::string>, Kept> runs;
  return runs;
}

// A word holding a separator names a file ("/" on every system, a backslash
// too on Windows).
bool names_file(const std::string& word) {
  return word.find('/') != std::string::npos ||
         word.find(static_cast<char>(std::filesystem::path::preferred_separator)) != std::string::npos;
}

// The identities of the words that name files (program, script); none when
// such a word names nothing, so that nothing is kept for it.
std::optional<std::vector<FileIdentity>> identities(const std::vector<std::string>& argv) {
  // A bare name is looked up on PATH at each start: nothing to pin it to.
  if (argv.empty() || !names_file(argv[0])) return std::nullopt;
  std::vector<FileIdentity> files;
  for (const auto& word : argv) {
    if (!names_file(word)) continue;
    auto info = platform::file_info(path_from_utf8(word));
    // An option such as `--dir=/x` holds a separator too. Unless a file goes by that whole text,
    // nothing is kept and the command line runs each time.
    if (!info || !*info || (*info)->kind != platform::FileKind::File) return std::nullopt;
    files.push_back({word, (*info)->id, (*info)->size, (*info)->modified});
  }
  return files;
}

}  // namespace

std::chrono::milliseconds version_run_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

// A run under way keeps the limit it copied when it started.
void set_version_run_timeout(std::chrono::milliseconds limit) { g_timeout_ms.store(limit.count()); }

void stop_probe_runs() { g_stopped.store(true); }

ProbeRun run_probe(const std::vector<std::string>& argv) {
  // Taken before the run: if the file is replaced meanwhile, the stored identity is the old one
  // and will not match, so old output is never paired with the new file.
  const auto files = identities(argv);
  if (files) {
    std::lock_guard lock(g_kept_mutex);
    auto it = kept_runs().find(argv);
    // Needs no child, so it is answered even after stop_probe_runs.
    if (it != kept_runs().end() && it->second.files == *files) return {ProbeEnd::Ran, it->second.output, {}};
  }

  const ProbeRun stopped{ProbeEnd::Stopped, {}, "stopped: the connector is ending"};
  if (g_stopped.load()) return stopped;
  platform::SpawnOptions spawn;
  spawn.argv = argv;
  platform::CaptureOptions capture;
  capture.timeout = version_run_timeout();
  capture.stop_when = [](const platform::CapturedRun&) { return g_stopped.load(); };
  auto run = platform::run_captured(std::move(spawn), capture);
  if (!run) return {ProbeEnd::NotStarted, {}, run.error().plain()};
  // A stop is reported through timed_out as well, so the flag must be tested before the plain
  // time-out below.
  if (run->timed_out && g_stopped.load()) return stopped;
  if (run->timed_out) {
    // The cast drops fractions: a limit of 1500 ms reads as 1 second.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(capture.timeout).count();
    return {ProbeEnd::TimedOut, {}, "timed out after " + std::to_string(secs) + " seconds"};
  }
  VersionOutput out;
  out.success = run->status.success();
  out.stdout_text = to_valid_utf8(run->stdout_text);
  out.stderr_text = to_valid_utf8(run->stderr_text);
  // A non-zero exit still ends as Ran but is not kept, so the next call tries again.
  if (out.success && files) {
    std::lock_guard lock(g_kept_mutex);
    kept_runs()[argv] = Kept{*files, out};
  }
  return {ProbeEnd::Ran, std::move(out), {}};
}

// A non-zero exit is no error here; callers have to look at `success`.
Result<VersionOutput> run_version_command(const std::vector<std::string>& argv) {
  ProbeRun run = run_probe(argv);
  if (run.end == ProbeEnd::TimedOut) return fail(run.failure + " waiting for --version; the runtime was stopped");
  if (run.end == ProbeEnd::NotStarted || run.end == ProbeEnd::Stopped) return fail(run.failure);
  return std::move(run.output);
}

}  // namespace tc::discovery
