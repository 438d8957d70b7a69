// The project tree the benchmarks walk and serve: 5 levels of 5 folders and
// 32 one-byte files in each of the 3,125 deepest (100,000 files).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Returns the number of files made; `each_folder` runs on every folder made
// below the root, for a benchmark's extra files.
inline std::size_t make_bench_tree(const std::filesystem::path& root,
                                   const std::function<void(const std::filesystem::path&)>& each_folder = {}) {
  std::size_t files = 0;
  std::filesystem::create_directories(root);
  std::vector<std::filesystem::path> level{root};
  for (int depth = 0; depth < 5; ++depth) {
    std::vector<std::filesystem::path> next;
    for (const auto& dir : level)
      for (int i = 0; i < 5; ++i) {
        std::filesystem::path d = dir / ("d" + std::to_string(depth) + "_" + std::to_string(i));
        std::filesystem::create_directory(d);
        if (each_folder) each_folder(d);
        next.push_back(d);
      }
    level = std::move(next);
  }
  for (const auto& dir : level)
    for (int f = 0; f < 32; ++f, ++files) std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << 'x';
  return files;
}
