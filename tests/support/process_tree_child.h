// A child process that has started a grandchild of its own, for the tests
// that end a whole tree: a shell script on Linux, test-programs/child.exe
// ("tree") on Windows.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/process.h"

namespace tc::test {

struct ChildWithGrandchild {
  platform::ChildProcess child;
  std::uint32_t grandchild = 0;
};

// Both run about a minute or more unless killed; `dir` holds their files.
ChildWithGrandchild start_child_with_grandchild(const std::filesystem::path& dir);

}  // namespace tc::test
