// Test helpers: temporary folders and running the built connector binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tc::test {

// How long a test waits for something that must happen before it takes it
// for a hang: far above what the work takes on a loaded 2-core machine under
// Wine, so that it never decides an outcome.
inline constexpr std::chrono::seconds kHangLimit{120};

// Whether `done` came true, asked every 20 ms, within `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = kHangLimit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A fresh folder under the system temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// The file's lines, each without its line feed (a last line without one too).
std::vector<std::string> read_lines(const std::filesystem::path& path);
// Writes an executable script (mode 0755); the text should begin with "#!".
void write_script(const std::filesystem::path& path, const std::string& text);

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  // Environment of the child: a clean one with HOME (and XDG folders) in
  // `home`, PATH=/usr/bin:/bin, then these on top.
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_text;
  std::optional<std::filesystem::path> cwd;
  int timeout_seconds = static_cast<int>(kHangLimit.count());
  // Ends the run early, as the time limit would, once this returns true for
  // the output so far (asked about every 100 ms).
  std::function<bool(const RunResult& so_far)> stop_when;
  // A program (with its arguments) that runs the binary, as prlimit does
  // under a limit; none: the binary itself.
  std::vector<std::string> launcher;
};

// Runs the connector binary with `args` in a clean environment whose home is `home`.
RunResult run_connector(const std::filesystem::path& home, const std::vector<std::string>& args,
                        const RunOptions& options = {});

// The path of the built binary.
std::filesystem::path connector_binary();
// The source tree.
std::filesystem::path source_dir();
// Where the small Windows programs of tests/support/programs are built.
std::filesystem::path test_programs_dir();

}  // namespace tc::test
