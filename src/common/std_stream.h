// The process's standard output and error as byte streams. On Windows the
// C runtime's text mode would turn each LF into CR LF; these write the bytes
// as given.
#pragma once

#include <string_view>

namespace tc {

enum class StdStream { Out, Err };

// Writes all of `data`; a failure is dropped (there is nowhere left to report it).
void write_std_stream(StdStream stream, std::string_view data);

}  // namespace tc
