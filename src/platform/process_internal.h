// What both process backends give run_captured (process.cpp): one turn of
// reading the child's standard output and error.
#pragma once

#include <chrono>
#include <string>

#include "platform/process_pipe.h"

namespace tc::platform::detail {

// Waits at most `limit` for either open pipe (stdout, stderr) and appends
// what it read to the sink of the same index; a pipe at its end or failed
// is closed. False when the wait itself failed: reading stops there.
bool read_outputs(PipeEnd (&pipes)[2], std::string* const (&sinks)[2], std::chrono::milliseconds limit);

}  // namespace tc::platform::detail
