// Entries that stand for another place in the file system.
#pragma once

#include <filesystem>

namespace tc::platform {

// A symbolic link, or on Windows any reparse point of the name-surrogate
// kind (symbolic links and junctions alike): searches neither follow nor
// report these. False when the entry cannot be read.
bool is_link(const std::filesystem::path& path);

}  // namespace tc::platform
