// Times `workspace tree --json` of the real binary at depth 8 over a
// generated tree of 100,000 files with ignore files and a large ignored
// folder, side by side with `fdfind -H` honouring the same ignore files, and
// reads the peak memory of both. The bare walk in-process is shown beside.
//
//   cmake --build --preset ci --target benchmarks && build/ci/bench/bench_workspace_tree_bench [--baseline BINARY]
//
// With --baseline, another build of the connector runs the same command in
// the same rounds, and its output must match ours byte for byte.
// Goals: at most 1.2 times fd's time, under 60 MB peak (GNU time, Debian
// package `time`, reads the peaks).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_config.h"
#include "bench_tree.h"
#include "common/json.h"
#include "platform/process.h"
#include "workspace/tree.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void touch(const fs::path& p) { std::ofstream(p) << 'x'; }

std::size_t count_nodes(const tc::workspace::TreeNode& n) {
  std::size_t c = 1;
  for (const auto& ch : n.children) c += count_nodes(ch);
  return c;
}

// 5 levels of 5 folders; 32 files in each of the 3,125 deepest folders
// (100,000 files), plus ignored files everywhere, an ignored folder of
// 20,000 files, dependency and metadata folders, and chains deeper than 8.
std::size_t generate(const fs::path& root) {
  std::size_t files = 0;
  fs::create_directories(root / ".git/info");
  std::ofstream(root / ".gitignore") << "*.log\n/vendor-cache/\nbuild-out/\n!keep.log\n";
  std::ofstream(root / ".ignore") << "*.scratch\n";
  files += make_bench_tree(root, [](const fs::path& d) {
    touch(d / "trace.log");
    touch(d / "notes.scratch");
  });
  for (int d = 0; d < 100; ++d) {
    fs::path dir = root / "vendor-cache" / ("pkg" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 200; ++f) touch(dir / ("m" + std::to_string(f) + ".js"));
  }
  for (int d = 0; d < 50; ++d) {
    fs::path dir = root / "node_modules" / ("dep" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) touch(dir / ("i" + std::to_string(f) + ".js"));
  }
  fs::path deep = root;
  for (int d = 0; d < 12; ++d) {
    deep /= "chain" + std::to_string(d);
    fs::create_directory(deep);
    touch(deep / "leaf.txt");
  }
  return files;
}

struct Measured {
  double ms = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs `argv` with standard output to `out` and reads its time and peak
// memory. The peak comes from GNU time: a child spawned from this process
// would count this process's own pages in its peak until its exec.
Measured run_measured(const std::vector<std::string>& command, const fs::path& out,
                      const std::vector<std::string>& env) {
  const fs::path peak_file = out.string() + ".peak";
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Measured m;
  pid_t pid = -1;
  auto t0 = Clock::now();
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return m;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return m;
  m.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::ifstream peak(peak_file);
  long kib = 0;
  peak >> kib;
  m.peak_mb = kib / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && kib > 0;
  return m;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseline;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--baseline") baseline = argv[i + 1];
  char tmpl[] = "/tmp/tc-tree-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::path ws_dir = root / "ws";
  fs::create_directory(ws_dir);
  std::printf("generating ...\n");
  std::size_t files = generate(ws_dir);
  std::printf("tree: %zu plain files below 5 levels, plus ignored files and folders\n", files);

  tc::config::WorkspaceConfig ws;
  ws.label = "ws";
  ws.path = ws_dir.string();
  ws.fingerprint = "sha256:bench";
  tc::workspace::TreeOptions options;  // no global excludes: fd gets none either
  options.report = [](const std::string&) {};

  // The connector's own command, with a home that has no global excludes file.
  fs::create_directories(root / "home");
  tc::Json config = tc::bench_connector_config(
      nullptr, nullptr, tc::Json::array({{{"label", "ws"}, {"path", ws.path}, {"fingerprint", ws.fingerprint}}}));
  std::ofstream(root / "home" / "config.json") << tc::dump_pretty(config);
  const std::vector<std::string> env = {"HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin"};
  auto tree_argv = [&](const std::string& binary) {
    return std::vector<std::string>{binary, "--config", (root / "home" / "config.json").string(), "workspace", "tree",
                                    "ws", "--max-depth", "8", "--json"};
  };

  // fd with the same filters: hidden entries shown, the same ignore files,
  // the artefact folders and credential files excluded, depth 8, links not followed.
  std::vector<std::string> fd = {"fdfind", "-H", "--max-depth", "8", "--color", "never"};
  for (const char* e : {".git", "dist", ".next", ".venv", "build", ".turbo", "target", "coverage", ".deepseek",
                        ".venv-test", ".ruff_cache", "__pycache__", "node_modules", ".pytest_cache", "target-*",
                        ".env", ".env.*", "*.pem", "*.key", "*.p12"}) {
    fd.push_back("-E");
    fd.push_back(e);
  }
  fd.push_back(".");
  fd.push_back(ws_dir.string());

  std::vector<double> walk, ours, base, theirs;
  double ours_peak = 0, base_peak = 0, fd_peak = 0;
  std::size_t nodes = 0, fd_lines = 0, json_bytes = 0;
  bool same_output = true;
  for (int round = 0; round < 7; ++round) {
    auto t0 = Clock::now();
    auto tree = tc::workspace::collect_workspace_tree(ws, 8, options);
    walk.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!tree) {
      std::fprintf(stderr, "tree failed: %s\n", tree.error().full().c_str());
      return 1;
    }
    nodes = count_nodes(*tree);

    Measured m = run_measured(tree_argv(TC_CONNECTOR_BINARY), root / "ours.json", env);
    if (!m.ok) {
      std::fprintf(stderr, "workspace tree --json failed\n");
      return 1;
    }
    ours.push_back(m.ms);
    ours_peak = std::max(ours_peak, m.peak_mb);
    if (!baseline.empty()) {
      Measured b = run_measured(tree_argv(baseline), root / "base.json", env);
      if (!b.ok) {
        std::fprintf(stderr, "the baseline's workspace tree --json failed\n");
        return 1;
      }
      base.push_back(b.ms);
      base_peak = std::max(base_peak, b.peak_mb);
      if (round == 0) same_output = slurp(root / "ours.json") == slurp(root / "base.json");
    }
    if (round == 0) json_bytes = fs::file_size(root / "ours.json");

    Measured f = run_measured(fd, root / "fd.txt", env);
    if (!f.ok) {
      std::fprintf(stderr, "fdfind failed\n");
      return 1;
    }
    theirs.push_back(f.ms);
    fd_peak = std::max(fd_peak, f.peak_mb);
    std::string listed = slurp(root / "fd.txt");
    fd_lines = static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n'));
  }
  double w = median(walk), a = median(ours), b = median(theirs);
  std::printf("entries: ours %zu (root included), fdfind %zu; JSON %.1f MB\n", nodes, fd_lines, json_bytes / 1e6);
  std::printf("in-process walk, depth 8:          median %7.1f ms\n", w);
  std::printf("workspace tree --json (binary):    median %7.1f ms, peak %.1f MB\n", a, ours_peak);
  if (!base.empty())
    std::printf("baseline binary, same command:     median %7.1f ms, peak %.1f MB, output %s\n", median(base), base_peak,
                same_output ? "identical" : "DIFFERENT");
  std::printf("fdfind -H --max-depth 8:           median %7.1f ms, peak %.1f MB\n", b, fd_peak);
  std::printf("ratio tree --json / fd: %.2f (goal: <= 1.2); peak %.1f MB (goal: < 60 MB)\n", a / b, ours_peak);
  std::error_code ec;
  fs::remove_all(root, ec);
  return a / b <= 1.2 && ours_peak < 60 && same_output ? 0 : 2;
}
