// Standard error lines: each goes out whole in one write under one lock.
#pragma once

#include <string_view>

namespace tc {

// Writes `line` and a line feed to standard error as one write(2).
void write_stderr_line(std::string_view line);
// Writes `text` exactly as given (no line feed added) to standard error.
void write_stderr_raw(std::string_view text);
// Writes `text` to standard output and flushes it.
void write_stdout(std::string_view text);

}  // namespace tc
