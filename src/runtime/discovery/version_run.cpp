#include "runtime/discovery/version_run.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "common/utf8.h"
#include "platform/process.h"

namespace tc::discovery {
namespace {

std::atomic<long long> g_timeout_ms{30000};

struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Kept {
  std::vector<FileIdentity> files;
  VersionOutput output;
};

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
    struct stat st {};
    if (::stat(word.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    files.push_back({word, st.st_dev, st.st_ino, st.st_size,
                     static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec});
  }
  return files;
}

}  // namespace

std::chrono::milliseconds version_run_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

void set_version_run_timeout(std::chrono::milliseconds limit) { g_timeout_ms.store(limit.count()); }

ProbeRun run_probe(const std::vector<std::string>& argv) {
  const auto files = identities(argv);
  if (files) {
    std::lock_guard lock(g_kept_mutex);
    auto it = kept_runs().find(argv);
    if (it != kept_runs().end() && it->second.files == *files) return {ProbeEnd::Ran, it->second.output, {}};
  }

  platform::SpawnOptions spawn;
  spawn.argv = argv;
  platform::CaptureOptions capture;
  capture.timeout = version_run_timeout();
  auto run = platform::run_captured(std::move(spawn), capture);
  if (!run) return {ProbeEnd::NotStarted, {}, run.error().plain()};
  if (run->timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(capture.timeout).count();
    return {ProbeEnd::TimedOut, {}, "timed out after " + std::to_string(secs) + " seconds"};
  }
  VersionOutput out;
  out.success = run->status.success();
  out.stdout_text = to_valid_utf8(run->stdout_text);
  out.stderr_text = to_valid_utf8(run->stderr_text);
  if (out.success && files) {
    std::lock_guard lock(g_kept_mutex);
    kept_runs()[argv] = Kept{*files, out};
  }
  return {ProbeEnd::Ran, std::move(out), {}};
}

Result<VersionOutput> run_version_command(const std::vector<std::string>& argv) {
  ProbeRun run = run_probe(argv);
  if (run.end == ProbeEnd::TimedOut) return fail(run.failure + " waiting for --version; the runtime was stopped");
  if (run.end == ProbeEnd::NotStarted) return fail(run.failure);
  return std::move(run.output);
}

}  // namespace tc::discovery
