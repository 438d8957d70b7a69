// File operations for state that must survive a crash.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tc::platform {

// Creates `dir` and every missing parent; folders made here get exactly `mode`.
// An existing folder is fine; an existing non-folder fails with EEXIST.
// Errors are the operating system's ("... (os error N)"), without context.
[[nodiscard]] Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// Replaces `path` with `data`: written to a new temporary file in the same
// folder with `mode`, flushed to disk, then renamed over `path`. On failure
// the old file is untouched and the temporary file removed.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               unsigned mode = 0600);

}  // namespace tc::platform
