#include "support/harness.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/text.h"
#include "platform/process.h"
#include "support/host.h"

namespace tc::test {

TempDir::TempDir() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Not ASCII (accented, Chinese, beyond the BMP), as many users' folders
    // are: "tc-Jürgen-测试-𝄞-" and a random number.
    char name[64];
    std::snprintf(name, sizeof name, "tc-J\xC3\xBCrgen-\xE6\xB5\x8B\xE8\xAF\x95-\xF0\x9D\x84\x9E-%012llx",
                  static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
    const std::filesystem::path dir = base / path_from_utf8(name);
    std::error_code ec;
    // create_directory is false for a folder that was there already.
    if (std::filesystem::create_directory(dir, ec)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
      path_ = std::filesystem::canonical(dir);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

namespace {
// Not std::filesystem::remove_all: on Windows it never returns when a file
// below is still held open (the journal keeps its files open), since the
// file only goes once closed and its folder stays non-empty meanwhile.
void remove_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec))
      remove_tree(it->path());
    else
      std::filesystem::remove(it->path(), entry_ec);
  }
  std::filesystem::remove(dir, ec);
}
}  // namespace

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only folders made by a test would stop the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  remove_tree(path_);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_script(const std::filesystem::path& path, const std::string& text) {
  write_file(path, text);
  make_executable(path);
}

std::filesystem::path connector_binary() { return TC_CONNECTOR_BINARY; }
std::filesystem::path source_dir() { return TC_SOURCE_DIR; }
std::filesystem::path test_programs_dir() { return TC_TEST_PROGRAMS_DIR; }

RunResult run_connector(const std::filesystem::path& home, const std::vector<std::string>& args,
                        const RunOptions& options) {
  platform::SpawnOptions spawn;
  spawn.argv = options.launcher;
  spawn.argv.push_back(connector_binary().string());
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.inherit_env = false;
  spawn.env_set = base_child_env(home);
  // Sanitizer settings of the test run reach the binary too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) spawn.env_set[name] = v;
  for (const auto& [k, v] : options.env) spawn.env_set[k] = v;
  if (options.cwd) spawn.cwd = options.cwd->string();
  platform::CaptureOptions capture;
  capture.timeout = std::chrono::seconds(options.timeout_seconds);
  capture.stdin_text = options.stdin_text;
  if (options.stop_when)
    capture.stop_when = [&options](const platform::CapturedRun& so_far) {
      return options.stop_when(RunResult{-1, so_far.stdout_text, so_far.stderr_text});
    };
  auto run = platform::run_captured(spawn, capture);
  if (!run) throw std::runtime_error("cannot run the connector: " + run.error().full());
  RunResult r;
  // Stopped here (time limit, stop_when): -1, as for a death by signal on Linux.
  r.exit_code = run->timed_out ? -1 : run->status.code.value_or(-1);
  r.out = run->stdout_text;
  r.err = run->stderr_text;
  return r;
}

}  // namespace tc::test
