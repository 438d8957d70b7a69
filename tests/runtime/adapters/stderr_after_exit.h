// Standard error of a child that has exited, read by a reader started only
// then, as a loaded machine may run the run's reader late.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "runtime/adapters/line_reader.h"

namespace tc::test {

template <typename Child>
std::optional<std::string> stderr_after_exit(Child& child, std::chrono::milliseconds grace,
                                             std::chrono::milliseconds limit = adapters::kStderrLimit) {
  auto reader = adapters::OutputReader::start(child.take_stderr());
  if (!reader) return std::nullopt;
  return adapters::join_output_reader(*reader, grace, limit);
}

}  // namespace tc::test
