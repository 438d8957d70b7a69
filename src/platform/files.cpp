/*
 * Holds what the two file backends share: the random suffix of temporary names with the test that
 * recognises it, and the moves of the two handle owners. A moved-from object keeps -1 or null, so
 * its destructor closes nothing.
 */
#include "platform/files.h"

#include <utility>

#include "common/crypto.h"
#include "platform/files_internal.h"

namespace tc::platform {

namespace detail {

constexpr std::size_t kSuffixLength = 12;

// Each random byte gives two digits, high half first: 6 bytes make 12, and 0x3f becomes "3f".
std::string temporary_suffix() {
  unsigned char bytes[kSuffixLength / 2];
  random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

bool is_temporary_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixLength) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace detail

// The moves are the same on both systems; what closes differs.

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() { close(); }

FolderReader::FolderReader(FolderReader&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), error_(std::move(other.error_)) {}

// Swapping hands the old listing to `other`, whose destructor then closes it.
FolderReader& FolderReader::operator=(FolderReader&& other) noexcept {
  if (this != &other) {
    std::swap(state_, other.state_);
    std::swap(error_, other.error_);
  }
  return *this;
}

}  // namespace tc::platform
