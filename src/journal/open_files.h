// Journal files kept open for appending.
//
// An append used to create the folder, open the file, look at its last byte,
// write and close, for every line. The few files appended to all the time
// stay open here instead, and whether each ends with a line feed is known
// from our own writes. Each append still checks the path's metadata once:
// that it names the file we hold, so a file removed or replaced underneath is
// opened anew (and its folder made again) exactly as a first append would,
// and that its size is what our writes left, else its last byte is read again.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tc::journal::detail {

// Appends `text` and a line feed in one write on an append handle.
// A file whose last line was torn (no final line feed) gets a line feed
// first, so the torn line cannot swallow this one.
Result<void> append_whole_line(const std::filesystem::path& path, std::string_view text);
// Keeps `text` and a line feed to go out with the next append to the same
// file, or with flush_deferred_lines, whichever comes first; so the file's
// lines keep the order of the calls. A failed write loses what was kept, as
// it would lose a line appended alone.
Result<void> defer_whole_line(const std::filesystem::path& path, std::string_view text);
Result<void> flush_deferred_lines(const std::filesystem::path& path);

}  // namespace tc::journal::detail
