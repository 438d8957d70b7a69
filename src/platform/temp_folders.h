// Private folders under the temporary folder for what a run hands a child
// program. A connector that is killed cannot remove its own, so each folder
// holds a locked file for as long as it is in use, and a later start removes
// the folders nobody holds any more: the lock goes with the process that
// held it, however it ended (flock on Linux, LockFileEx on Windows).
//
// The removal never follows a link: a link by such a name is left where it
// is, and a link inside a folder is removed as a link. On Linux only this
// user's folders are touched; on Windows the temporary folder is the user's
// own (below the profile), and another's folder would refuse us anyway.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "platform/files.h"

namespace tc::platform {

// The file inside a held folder whose lock says it is in use.
inline constexpr const char* kInUseFileName = ".in-use";

// A folder whose in-use file nobody holds is left alone this long after its
// last change: its maker may be between making it and locking the file.
inline constexpr std::chrono::seconds kStaleFolderGrace{60};

// A new folder from make_temp_folder(prefix), held in use until the value
// goes; then it is removed with what it holds. Move-only.
class HeldFolder {
 public:
  [[nodiscard]] static Result<HeldFolder> make(std::string_view prefix);
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&&) = delete;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  HeldFolder(std::filesystem::path path, File lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  File lock_;
};

// Removes the folders directly under temp_folder() whose names begin with
// `prefix` that no running process holds (and that changed longer than
// kStaleFolderGrace ago); the count removed. Nothing it cannot read or
// remove is an error: it is left for the next start.
std::size_t remove_stale_folders(std::string_view prefix);

// Removes `folder` and everything below it, links as links; false when
// something could not be removed.
bool remove_folder_tree(const std::filesystem::path& folder);

}  // namespace tc::platform
