// A companion file of a pending index: where the previous process stopped
// reading a records file and its acknowledgement file, what was pending
// then, and the acknowledged ids, so that a start reads only what came after.
// It is ours alone and always rebuilt from the journal when it does not fit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/files.h"

namespace tc::journal::detail {

// A canonical UUID as two 64-bit halves.
struct AckKey {
  std::uint64_t hi = 0, lo = 0;
  auto operator<=>(const AckKey&) const = default;
};

// A quick 64-bit digest for telling bytes apart; not for secrets.
std::uint64_t quick_digest(std::string_view bytes, std::uint64_t seed = 0);

// The digest of lines so far (0 before the first) with `line` (without its line feed) after them.
inline std::uint64_t chain_line_digest(std::uint64_t so_far, std::string_view line) { return quick_digest(line, so_far); }
// The chained digest of the whole lines of `file` before `end`, which must
// follow a line feed; nullopt when it does not or the bytes cannot be read.
std::optional<std::uint64_t> digest_lines(const platform::File& file, std::uint64_t end);

// A file as a snapshot saw it: which file, how far it was read, and a
// digest of the bytes before that point (all of them, or samples).
struct FileMark {
  std::uint64_t dev = 0, ino = 0, offset = 0, digest = 0;
  bool operator==(const FileMark&) const = default;
};
// nullopt when the file is shorter than `offset` or cannot be read.
std::optional<FileMark> mark_file(const platform::File& file, std::uint64_t offset, bool whole);

// The sorted acknowledged keys of a snapshot file, read on demand: memory
// holds only a filter and every 256th key.
class KeyFile {
 public:
  KeyFile(platform::File file, std::uint64_t at, std::uint64_t count, std::vector<std::uint64_t> filter,
          std::vector<AckKey> sparse);

  bool contains(const AckKey& key) const;
  std::uint64_t size() const { return count_; }
  // Every key in order; false when the file could not be read.
  bool for_each(const std::function<void(const AckKey&)>& each) const;

 private:
  platform::File file_;
  std::uint64_t at_, count_;
  std::vector<std::uint64_t> filter_;
  std::vector<AckKey> sparse_;
};

struct IndexSnapshot {
  std::string id_key;
  FileMark records, acks;
  // The whole lines the index read before each mark's offset, chained line
  // by line (chain_line_digest): what a start trusts until the files are read again.
  std::uint64_t records_lines = 0, acks_lines = 0;
  std::optional<std::uint64_t> max_seq;
  struct Line {
    std::uint64_t offset = 0, length = 0, digest = 0;  // length without the line feed
  };
  std::vector<Line> pending;  // in file order
  std::vector<std::string> other_ids;                             // acknowledged ids that are no canonical UUID
  std::shared_ptr<const KeyFile> keys;
};

// nullopt for anything that is not a whole, intact snapshot file of ours.
std::optional<IndexSnapshot> load_index_snapshot(const std::filesystem::path& path);
// Removes the temporary files of the snapshot at `path` that writers killed
// before their rename left behind; one a live writer holds is left alone.
void remove_stale_snapshot_temporaries(const std::filesystem::path& path);
// Writes the snapshot, its keys being `base` merged with the sorted `extra`,
// through a temporary file renamed over `path`. Returns the keys as written.
Result<std::shared_ptr<const KeyFile>> write_index_snapshot(const std::filesystem::path& path,
                                                            const IndexSnapshot& snapshot, const KeyFile* base,
                                                            const std::vector<AckKey>& extra);

}  // namespace tc::journal::detail
