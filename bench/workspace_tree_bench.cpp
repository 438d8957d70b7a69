// Times `workspace tree` at depth 8 over a generated tree of 100,000 files
// with ignore files and a large ignored folder, side by side with
// `fdfind -H` honouring the same ignore files.
//
//   cmake --build --preset ci --target benchmarks && build/ci/bench/bench_workspace_tree_bench
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  std::vector<fs::path> level{root};
  for (int depth = 0; depth < 5; ++depth) {
    std::vector<fs::path> next;
    for (const auto& dir : level)
      for (int i = 0; i < 5; ++i) {
        fs::path d = dir / ("d" + std::to_string(depth) + "_" + std::to_string(i));
        fs::create_directory(d);
        touch(d / "trace.log");
        touch(d / "notes.scratch");
        next.push_back(d);
      }
    level = std::move(next);
  }
  for (const auto& dir : level) {
    for (int f = 0; f < 32; ++f, ++files) touch(dir / ("file" + std::to_string(f) + ".txt"));
  }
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tc-tree-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::path ws_dir = root / "ws";
  fs::create_directory(ws_dir);
  std::printf("generating ...\n");
  std::size_t files = generate(ws_dir);
  std::printf("tree: %zu plain files below 5 levels, plus ignored files and folders\n", files);

  tc::WorkspaceConfig ws;
  ws.label = "ws";
  ws.path = ws_dir.string();
  ws.fingerprint = "sha256:bench";
  tc::workspace::TreeOptions options;  // no global excludes: fd gets none either
  options.report = [](const std::string&) {};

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

  std::vector<double> ours, ours_json, theirs;
  std::size_t nodes = 0, fd_lines = 0;
  for (int round = 0; round < 7; ++round) {
    auto t0 = Clock::now();
    auto tree = tc::workspace::collect_workspace_tree(ws, 8, options);
    auto t1 = Clock::now();
    if (!tree) {
      std::fprintf(stderr, "tree failed: %s\n", tree.error().full().c_str());
      return 1;
    }
    std::string text = tc::workspace::serialize_tree_node(*tree);
    auto t2 = Clock::now();
    nodes = count_nodes(*tree);
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ours_json.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());

    tc::platform::SpawnOptions o;
    o.argv = fd;
    auto t3 = Clock::now();
    auto run = tc::platform::run_captured(o);
    auto t4 = Clock::now();
    if (!run || !run->status.success()) {
      std::fprintf(stderr, "fdfind failed\n");
      return 1;
    }
    fd_lines = static_cast<std::size_t>(std::count(run->stdout_text.begin(), run->stdout_text.end(), '\n'));
    theirs.push_back(std::chrono::duration<double, std::milli>(t4 - t3).count());
  }
  double a = median(ours), aj = median(ours_json), b = median(theirs);
  std::printf("entries: ours %zu (root included), fdfind %zu\n", nodes, fd_lines);
  std::printf("collect_workspace_tree depth 8: median %.1f ms\n", a);
  std::printf("collect + pretty JSON:          median %.1f ms\n", aj);
  std::printf("fdfind -H --max-depth 8:        median %.1f ms\n", b);
  std::printf("ratio ours/fd: %.2f (collect), %.2f (with JSON); target <= 1.5\n", a / b, aj / b);
  std::error_code ec;
  fs::remove_all(root, ec);
  return a / b <= 1.5 ? 0 : 2;
}
