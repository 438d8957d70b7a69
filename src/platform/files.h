// Files and folders as the rest of the connector uses them, one text for
// every system: open for reading, appending or creating anew, positional
// reads, sizes, times and identities, removal, renames, temporary folders,
// folder listings, and the atomic save for state that must survive a crash.
//
// Every open handle is shared for reading, writing and deletion on Windows,
// so a reader never stops a writer, a rename or a clean-up (as on Linux).
// Errors are the system's own ("... (os error N)"), without context: the
// caller says what it was doing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tc::platform {

// Which file a handle or a path names: device and inode on Linux, volume
// serial number and file index on Windows. Two paths with the same identity
// name the same file; a file replaced under the same name has another.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

enum class FileKind { File, Folder, Link, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  FileId id;
  // Nobody may write to it: no write permission bit on Linux, the read-only
  // attribute on Windows.
  bool read_only = false;
};

struct ReadOptions {
  // false: a link (a name-surrogate reparse point on Windows) as the last
  // component is not followed; the open fails.
  bool follow_links = true;
  // false: opening or reading a FIFO or a device never waits for a writer.
  bool may_block = true;
};

// An open file, closed when the value goes. Move-only.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // For reading.
  [[nodiscard]] static Result<File> open_read(const std::filesystem::path& path, ReadOptions options = {});
  // For reading; nullopt when nothing is there (or a folder on the way is missing or a file).
  [[nodiscard]] static Result<std::optional<File>> open_read_if_exists(const std::filesystem::path& path,
                                                                       ReadOptions options = {});
  // For appending, created (mode 0600) when missing; readable too where the
  // file allows it. Each write() is one whole append: appends made at the
  // same time by other handles or processes never mix with it.
  [[nodiscard]] static Result<File> open_append(const std::filesystem::path& path);
  // A new file for writing and reading, created with `mode`; nullopt when
  // the name is taken. Other processes may read, write and delete it meanwhile.
  [[nodiscard]] static Result<std::optional<File>> create_new(const std::filesystem::path& path,
                                                              unsigned mode = 0600);

  bool is_open() const;

  // Reads from the current position until `size` bytes or the end of the
  // file; the count read.
  [[nodiscard]] Result<std::size_t> read(char* out, std::size_t size);
  // Reads at `offset` until `size` bytes or the end of the file, leaving the
  // position alone; safe from several threads at once.
  [[nodiscard]] Result<std::size_t> read_at(char* out, std::size_t size, std::uint64_t offset) const;
  // The rest of the file, at most `limit` bytes.
  [[nodiscard]] Result<std::string> read_all(std::size_t limit = std::numeric_limits<std::size_t>::max());
  // Writes all of `data` (at the end, for an append handle).
  [[nodiscard]] Result<void> write(std::string_view data);
  // Flushes what was written to the disk.
  [[nodiscard]] Result<void> sync();
  [[nodiscard]] Result<FileInfo> info() const;
  // The path the system knows the open file by, links resolved: what
  // /proc/self/fd shows on Linux, the final path with "\\?\" on Windows.
  [[nodiscard]] Result<std::filesystem::path> final_path() const;
  // An exclusive lock on the whole file, held until unlock() or the close;
  // false when `wait` is false and another handle holds one. Every handle
  // that asks honours it on Linux; on Windows it also keeps other handles
  // from reading and writing the file meanwhile.
  [[nodiscard]] Result<bool> lock(bool wait = true);
  void unlock();
  // Renames the file this handle has open, named `from`, to `to`, replacing
  // a file there, and stays open on it. On Windows a reader of the old `to`
  // makes the move fail; then the handle is closed for ReplaceFileW and the
  // file opened again under its new name (which must still be this file),
  // so a lock it held is gone.
  [[nodiscard]] Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_ = -1;  // a descriptor on Linux, a HANDLE on Windows
};

// What is at `path`; nullopt when nothing is (or a folder on the way is
// missing or a file). With `follow_links` false a link is reported as FileKind::Link.
[[nodiscard]] Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path,
                                                        bool follow_links = true);
// Removes a file (a link itself, never its target); false when nothing was there.
[[nodiscard]] Result<bool> remove_file(const std::filesystem::path& path);
// Renames `from` to `to`, replacing a file there. On Windows a rename that
// meets a reader holding `to` is tried again for a while. The tests play
// another program replacing a file with it.
[[nodiscard]] Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The system's folder for temporary files, always an absolute path, so that
// what is made there is found from any working folder: TMPDIR on Linux,
// else /tmp; on Windows the first of TMP, TEMP and USERPROFILE, else the
// Windows folder. A relative value is passed over.
[[nodiscard]] Result<std::filesystem::path> temp_folder();
// A new, empty folder only this user may use, under temp_folder(); its name
// begins with `prefix`.
[[nodiscard]] Result<std::filesystem::path> make_temp_folder(std::string_view prefix);

// This process's id, as other processes see it.
std::uint32_t current_process_id();

// Whether one component of a path names a stream of a file rather than a
// file: on Windows a ":" in it selects an alternate data stream (".env:x",
// "a::$DATA"), and no file name there can hold one; never on Linux.
bool names_a_stream(std::string_view component);

// The absolute form of an existing path with every link resolved: what
// std::filesystem::canonical gives on Linux; on Windows the final path the
// system knows it by, with its "\\?\" prefix ("\\?\UNC\server\share\..." on
// a share), which workspace paths and fingerprints are made of.
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Creates `dir` and every missing parent; folders made here get exactly `mode`.
// An existing folder is fine; an existing non-folder fails with EEXIST.
[[nodiscard]] Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// Replaces `path` with `data`: written to a new temporary file in the same
// folder with `mode`, flushed to disk, then renamed over `path`. On failure
// the old file is untouched and the temporary file removed. Temporary files
// of `path` that an earlier writer left behind (killed before its rename) are
// removed first; one a live writer still holds is left alone.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                             unsigned mode = 0600);

// One entry of a folder being listed.
struct FolderEntry {
  // The name as the system gives it: bytes on Linux (not always UTF-8),
  // UTF-8 on Windows (WTF-8 for a name that is not valid UTF-16). Valid until
  // the next call of next().
  std::string_view name;
  // Link: a symbolic link, or on Windows a reparse point of the name-surrogate
  // kind (symbolic links, junctions). Other: the system did not say; ask
  // file_info(..., false) for it (Linux only).
  FileKind kind = FileKind::Other;
};

struct ListOptions {
  // false: a link (a name-surrogate reparse point on Windows) in the
  // folder's own place is not followed; the open fails.
  bool follow_links = true;
};

// Lists a folder, "." and ".." left out, hidden entries kept, through a
// handle of the folder itself, so that what is listed is the folder opened
// (and final_path() names it). Move-only.
class FolderReader {
 public:
  // `path` as the system's text: bytes on Linux, UTF-8 on Windows, where "/"
  // also separates.
  [[nodiscard]] static Result<FolderReader> open(const std::string& path, ListOptions options = {});
  [[nodiscard]] static Result<FolderReader> open(const std::filesystem::path& path, ListOptions options = {});
  FolderReader(FolderReader&& other) noexcept;
  FolderReader& operator=(FolderReader&& other) noexcept;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader();

  // The next entry; false at the end, or after a failure that error() then holds.
  bool next(FolderEntry& entry);
  // The path the system knows the folder being listed by, as File::final_path.
  [[nodiscard]] Result<std::filesystem::path> final_path() const;
  const std::optional<Error>& error() const { return error_; }

  struct State;  // the system's listing

 private:
  explicit FolderReader(State* state) : state_(state) {}
  State* state_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace tc::platform
