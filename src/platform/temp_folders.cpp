/*
 * Ties a temporary folder's life to an object: make creates the folder and locks a file in it, and
 * the destructor lets go of the file and removes the folder.
 */
#include "platform/temp_folders.h"

#include <utility>

#include "common/text.h"

namespace tc::platform {

Result<HeldFolder> HeldFolder::make(std::string_view prefix) {
  TC_ASSIGN(std::filesystem::path folder, make_temp_folder(prefix));
  auto created = File::create_new(folder / kInUseFileName);
  if (created && *created) {
    auto locked = (*created)->lock(false);
    if (locked && *locked) return HeldFolder(std::move(folder), std::move(**created));
    // Moves the lock's error into created, so that the code below handles it like a failed
    // creation.
    if (!locked) created = fail(std::move(locked).error());
  }
  Error e = created ? Error(created->has_value() ? "it is locked already" : "the file is already there")
                    : std::move(created).error();
  remove_folder_tree(folder);
  return fail(std::move(e).context("failed to hold the folder " + path_text(folder)));
}

// The exchange leaves the source with an empty path, which tells its destructor that it owns
// nothing; otherwise the folder would be removed while the new object still uses it.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : path_(std::exchange(other.path_, std::filesystem::path())), lock_(std::move(other.lock_)) {}

HeldFolder::~HeldFolder() {
  if (path_.empty()) return;
  // Windows removes no folder while a file in it is open.
  lock_ = File();
  remove_folder_tree(path_);
}

}  // namespace tc::platform
