// Incremental reading of a records file and its acknowledgement file, so that
// a pass reads only what was appended since the previous pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "journal/index_snapshot.h"
#include "journal/journal.h"
#include "journal/line_scan.h"

namespace tc::journal::detail {

// Acknowledged ids. Ids in the canonical UUID form are held as 16 bytes: those
// of the latest snapshot in its file (looked up on demand), newer ones in a
// sorted array with a small hash set of recent ones; any other id text is
// held as it is.
class AckedSet {
 public:
  bool contains(std::string_view id) const;
  void insert(std::string_view id);
  void clear();
  std::size_t size() const;

  using Key = AckKey;
  static std::optional<Key> canonical_uuid(std::string_view id);

  // The keys on file, and those held in memory (sorted).
  const KeyFile* base() const { return base_.get(); }
  const std::vector<Key>& memory_keys();
  std::size_t memory_key_count() const { return sorted_.size() + recent_.size(); }
  std::vector<std::string> other_ids() const;
  // The keys in memory are now on file as `keys`.
  void rebase(std::shared_ptr<const KeyFile> keys);
  // Starts from a snapshot's keys and other ids.
  void adopt(std::shared_ptr<const KeyFile> keys, const std::vector<std::string>& others);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(k.hi ^ (k.lo * 0x9E3779B97F4A7C15ull)); }
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void merge_recent();

  std::shared_ptr<const KeyFile> base_;
  std::vector<Key> sorted_;
  std::unordered_set<Key, KeyHash> recent_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> other_;
};

// Where the previous read of an append-only file stopped. A file that was
// replaced, shrunk or rewritten below that point is read again from the start.
class AppendCursor {
 public:
  struct Tail {
    std::uint64_t offset = 0;
    std::string text;  // bytes after the last line feed (a line still being written, or torn)
  };
  // Calls `on_reset` when the file must be read from the start again (before
  // any line), then `on_line` for each new whole line (without its line feed).
  // A missing file reads as empty.
  [[nodiscard]] Result<Tail> read(const std::filesystem::path& path, const std::function<void()>& on_reset,
                    const std::function<void(std::string_view line, std::uint64_t offset)>& on_line);
  std::uint64_t offset() const { return offset_; }
  // The whole lines before offset(), chained by chain_line_digest.
  std::uint64_t lines_digest() const { return lines_digest_; }
  platform::FileId id() const { return id_; }
  bool known() const { return known_; }
  // How often it started from the beginning again.
  std::uint64_t starts() const { return starts_; }
  // Carries on from where a snapshot stopped in the open `file` (whose
  // whole lines up to `offset` were read, digested as `lines_digest`).
  void resume(const platform::File& file, std::uint64_t offset, std::uint64_t lines_digest);

 private:
  void reset();
  bool known_ = false;
  std::uint64_t starts_ = 0;
  platform::FileId id_;
  std::uint64_t offset_ = 0;
  std::uint64_t lines_digest_ = 0;
  std::string guard_;  // the bytes just before offset_, checked on every read
};

// How much is read before the index is written to its companion file again.
struct SnapshotPolicy {
  std::uint64_t first_bytes = 1 << 20;    // a journal smaller than this reads fast enough whole
  std::uint64_t next_bytes = 16 << 20;    // read since the companion file was written
  std::size_t memory_keys = 1 << 16;      // acknowledged ids held in memory
};

// The pending records of one records file against one acknowledgement file.
// Its state is kept in the companion file "<records>.index", read at the
// first pass and used only when it fits both files as they are. That check
// reads samples only, so that a start is fast; verify() reads the rest.
class PendingIndex {
 public:
  PendingIndex(std::filesystem::path records, std::filesystem::path acks, std::string id_key,
               SnapshotPolicy policy = {});
  std::vector<Json> pending();
  // The pending lines (without a final "\r") that `take` accepts, in file
  // order. `take` runs under the index's lock and must not wait.
  std::vector<PendingLine> pending_lines(const std::function<bool(std::string_view id)>& take);
  std::optional<std::uint64_t> max_seq();
  static std::filesystem::path snapshot_path(const std::filesystem::path& records);
  // Whether the first pass started from the companion file (the tests ask).
  bool resumed() {
    std::lock_guard lock(mutex_);
    return resumed_;
  }
  // Reads what the first pass took from the companion file without reading
  // it, outside the lock, and when the files differ from it starts again
  // from them. True when it started again. Only once: the files are only
  // appended to, and an append below what was read is noticed anyway.
  bool verify();

 private:
  // The line's text rather than its document: a burst leaves thousands
  // pending at a pass, and a document costs several times its text.
  struct Entry {
    std::string id;
    std::string text;  // without a final "\r"
    std::uint64_t length = 0;  // of the line, without its line feed
    std::uint64_t digest = 0;  // of those bytes
  };
  // What was learnt from both files.
  struct State {
    AppendCursor records_cursor, acks_cursor;
    AckedSet acked;
    std::map<std::uint64_t, Entry> pending;  // by line offset
    std::unordered_map<std::string, std::vector<std::uint64_t>> offsets_by_id;
    std::optional<std::uint64_t> max_seq;
    // The unfinished last lines, as seen by the latest pass only.
    std::optional<std::string> tail_ack;
    std::optional<PendingLine> tail_record;
    std::optional<std::uint64_t> tail_seq;
    void forget_records();
    void drop_pending(std::string_view id);
  };
  // A prefix of a file taken from the companion file without reading it.
  struct Taken {
    std::uint64_t dev = 0, ino = 0, offset = 0, lines_digest = 0, starts = 0;
    bool operator==(const Taken&) const = default;
  };
  void refresh_locked();
  // Reads what was appended to both files into `state`; touches nothing else.
  void read_appended(State& state) const;
  bool resume_from_snapshot_locked();
  void maybe_write_snapshot_locked();

  std::mutex mutex_;
  const std::filesystem::path records_path_, acks_path_, snapshot_path_;
  const std::string id_key_;
  const SnapshotPolicy policy_;
  bool started_ = false;
  bool resumed_ = false;
  std::optional<Taken> taken_records_, taken_acks_;
  // Offsets of both files when the companion file was last written or read.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> snapshot_at_;
  bool write_failed_ = false;
  State state_;
};

// The process-wide index of a pair of files, made on first use.
std::shared_ptr<PendingIndex> pending_index(const std::filesystem::path& records, const std::filesystem::path& acks,
                                            std::string_view id_key);

}  // namespace tc::journal::detail
