// The pipes spawn_process hands a child on Windows (for the *_win32.cpp files).
#pragma once

#include "platform/process_pipe.h"

namespace tc::platform {

// A pipe the connector reads (its read end overlapped, see process_pipe.h);
// the write end is inheritable when a child is to get it.
[[nodiscard]] Result<PipePair> make_inbound_pipe(bool inheritable_write_end);
// A pipe the connector writes (a child's standard input); the read end is
// inheritable when a child is to get it.
[[nodiscard]] Result<PipePair> make_outbound_pipe(bool inheritable_read_end);

}  // namespace tc::platform
