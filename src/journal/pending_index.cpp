// Why an index: replay runs every few seconds over files that keep every
// record ever written. Each pair of files (records, acknowledgements) has one
// index for the whole process that remembers where its previous read stopped
// (the offset and the bytes just before it, so that a file replaced or
// rewritten below that point is noticed and read again from the start) and
// reads only what was appended since. Acknowledged ids are held compactly
// (UUIDs as 16 bytes in a sorted array). Lines are read without building a
// document (line_scan.h).
#include "journal/pending_index.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace tc::journal::detail {
namespace {

// Upper-case digits are refused, so an id written with them is kept as text. Packed into a key it
// would equal its lower-case twin, although the two ids differ as texts.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads up to `size` bytes at `offset`; false when fewer came.
bool pread_exact(const platform::File& file, std::string& out, std::size_t size, std::uint64_t offset) {
  // On a short read `out` is cut to the bytes that came, and on an error it is empty, so its size
  // can be trusted even where the result is ignored.
  out.resize(size);
  auto got = file.read_at(out.data(), size, offset);
  out.resize(got ? *got : 0);
  return out.size() == size;
}

// Lengths and digests are taken of the raw line, carriage return included; only the scanners and
// the kept text see the shortened one.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// ---- AckedSet ----

std::optional<AckedSet::Key> AckedSet::canonical_uuid(std::string_view id) {
  // Accepts the 8-4-4-4-12 form only. The hyphens leave 32 digits: the first 16 (8+4+4) fill hi,
  // the other 16 (4+12) fill lo, each digit pushing the earlier ones up by four bits. Different
  // accepted texts therefore give different keys, and anything else is left to other_.
  if (id.size() != 36) return std::nullopt;
  Key key;
  int digits = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    std::uint64_t& half = digits < 16 ? key.hi : key.lo;
    half = (half << 4) | static_cast<std::uint64_t>(v);
    ++digits;
  }
  return key;
}

// Sorts the id by the same test as insert, so a lookup goes where the id was put. The key file is
// asked last: an id still held in memory is found without it.
bool AckedSet::contains(std::string_view id) const {
  if (auto key = canonical_uuid(id))
    return recent_.count(*key) != 0 || std::binary_search(sorted_.begin(), sorted_.end(), *key) ||
           (base_ && base_->contains(*key));
  return other_.find(id) != other_.end();
}

void AckedSet::insert(std::string_view id) {
  if (auto key = canonical_uuid(id)) {
    // One already on file may come in again; the next snapshot merges it away.
    if (recent_.count(*key) || std::binary_search(sorted_.begin(), sorted_.end(), *key)) return;
    recent_.insert(*key);
    // Each merge walks the whole sorted array, so the limit grows with it: with 80,000 sorted keys
    // it comes after more than 10,000 new ones, and below 32,768 sorted keys the floor of 4096
    // holds.
    if (recent_.size() > std::max<std::size_t>(4096, sorted_.size() / 8)) merge_recent();
    return;
  }
  if (other_.find(id) == other_.end()) other_.emplace(id);
}

// Sorts only the new keys at the end, then merges them with the older part, which must be in order
// already. Insert keeps recent_ free of keys that sorted_ holds, so none appears twice.
void AckedSet::merge_recent() {
  std::size_t old = sorted_.size();
  sorted_.insert(sorted_.end(), recent_.begin(), recent_.end());
  std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(old), sorted_.end());
  std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(old), sorted_.end());
  recent_.clear();
}

// The swap and shrink_to_fit are there to give the memory back; clear alone may keep it reserved.
void AckedSet::clear() {
  base_.reset();
  sorted_.clear();
  sorted_.shrink_to_fit();
  decltype(recent_)().swap(recent_);
  other_.clear();
}

// An id that is both in the key file and in memory counts twice until the next rebase, so this can
// exceed the number of distinct ids.
std::size_t AckedSet::size() const {
  return static_cast<std::size_t>(base_ ? base_->size() : 0) + sorted_.size() + recent_.size() + other_.size();
}

// Merges first, so that the caller gets all keys in memory as one sorted run. The reference shows
// later changes: an insert may add to it and rebase empties it.
const std::vector<AckedSet::Key>& AckedSet::memory_keys() {
  merge_recent();
  return sorted_;
}

std::vector<std::string> AckedSet::other_ids() const {
  std::vector<std::string> out(other_.begin(), other_.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The new key file must hold the keys of the old one and those in memory, since both are let go
// here; a key missing from it would make its record look unacknowledged. The ids in other_ are not
// in key files and stay.
void AckedSet::rebase(std::shared_ptr<const KeyFile> keys) {
  base_ = std::move(keys);
  sorted_.clear();
  sorted_.shrink_to_fit();
  decltype(recent_)().swap(recent_);
}

void AckedSet::adopt(std::shared_ptr<const KeyFile> keys, const std::vector<std::string>& others) {
  clear();
  base_ = std::move(keys);
  for (const auto& id : others) other_.emplace(id);
}

// ---- AppendCursor ----

void AppendCursor::reset() {
  // Counted up where the other fields are cleared: PendingIndex compares this number to learn that
  // a file was started over since a snapshot was taken up.
  ++starts_;
  known_ = false;
  lines_digest_ = 0;
  id_ = {};
  offset_ = 0;
  guard_.clear();
}

// Puts the cursor where a read that stopped at `offset` would have left it. The guard is the last
// 64 bytes before that point, or fewer near the start: bytes 936 to 999 for offset 1000, bytes 0
// to 39 for offset 40.
void AppendCursor::resume(const platform::File& file, std::uint64_t offset, std::uint64_t lines_digest) {
  reset();
  auto info = file.info();
  if (!info) return;
  known_ = true;
  id_ = info->id;
  offset_ = offset;
  lines_digest_ = lines_digest;
  if (offset_ > 0)
    pread_exact(file, guard_, static_cast<std::size_t>(std::min<std::uint64_t>(offset_, 64)),
                offset_ - std::min<std::uint64_t>(offset_, 64));
}

// Hands each finished line after offset_ to on_line and returns an unfinished last line as the
// tail. The tail is not counted in offset_, so the next call reads it again together with what was
// added. on_reset runs before any line when the file must be read from its start. The view given
// to on_line is good only during that call, as it points into a buffer that is reused.
Result<AppendCursor::Tail> AppendCursor::read(
    const std::filesystem::path& path, const std::function<void()>& on_reset,
    const std::function<void(std::string_view line, std::uint64_t offset)>& on_line) {
  auto opened = platform::File::open_read_if_exists(path, {.may_block = false});
  if (!opened) return fail(std::move(opened).error().context("failed to read journal " + path_text(path)));
  if (!*opened) {
    // Only a file that was read before causes a reset, so one that stays missing does not call
    // on_reset on every pass.
    if (known_) {
      reset();
      on_reset();
    }
    return Tail{};
  }
  const platform::File& file = **opened;
  auto info = file.info();
  if (!info) return fail(std::move(info).error().context("failed to read journal " + path_text(path)));

  bool start_over = false;
  if (known_) {
    // A different file, a file shorter than what was read, or other bytes just before the offset
    // all mean that the earlier lines cannot be relied on.
    if (info->id != id_ || info->size < offset_) {
      start_over = true;
    } else if (offset_ > 0) {
      std::string check;
      start_over = !pread_exact(file, check, guard_.size(), offset_ - guard_.size()) || check != guard_;
    }
  }
  if (start_over) {
    reset();
    on_reset();
  }
  known_ = true;
  id_ = info->id;

  Tail tail;
  std::string carry;
  std::uint64_t carry_offset = offset_;
  std::uint64_t pos = offset_;
  std::optional<Error> error;
  // Cannot wrap below zero: a file shorter than offset_ has just set it back to 0. The buffer
  // below holds one byte more than this, but at least 4096 bytes and at most 1 MiB.
  const std::uint64_t remaining = info->size - offset_;
  // Usually nothing new has come: no buffer at all then; what arrives while
  // reading is still taken.
  std::vector<char> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(remaining + 1, 4096, 1 << 20)));
  for (;;) {
    auto got = file.read_at(buf.data(), buf.size(), pos);
    if (!got) {
      error = std::move(got).error().context("failed to read journal " + path_text(path));
      break;
    }
    if (*got == 0) break;
    const char* data = buf.data();
    const std::size_t size = *got;
    const std::uint64_t base = pos;
    pos += size;
    std::size_t start = 0;
    while (start < size) {
      const void* nl = std::memchr(data + start, '\n', size - start);
      if (!nl) break;
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      if (carry.empty()) {
        const std::string_view line(data + start, end - start);
        lines_digest_ = chain_line_digest(lines_digest_, line);
        on_line(line, base + start);
      } else {
        // The line began in an earlier block. If one block ends with "ab" at offset 98 and the
        // next, at 100, begins with "cd" and a line feed, on_line gets "abcd" with offset 98, and
        // offset_ becomes 103.
        carry.append(data + start, end - start);
        lines_digest_ = chain_line_digest(lines_digest_, carry);
        on_line(carry, carry_offset);
        carry.clear();
      }
      offset_ = base + end + 1;
      start = end + 1;
    }
    if (start < size) {
      // Set for the first piece only: a line longer than the buffer arrives in several, and its
      // offset must stay that of its beginning.
      if (carry.empty()) carry_offset = base + start;
      carry.append(data + start, size - start);
    }
  }
  // Done before an error is returned: the lines ahead of the failure were handed over and offset_
  // stands after them, so the guard must match that place for the next read.
  if (offset_ > 0) pread_exact(file, guard_, static_cast<std::size_t>(std::min<std::uint64_t>(offset_, 64)),
                               offset_ - std::min<std::uint64_t>(offset_, 64));
  if (error) return fail(std::move(*error));
  tail.offset = offset_;
  tail.text = std::move(carry);
  return tail;
}

// ---- PendingIndex ----

PendingIndex::PendingIndex(std::filesystem::path records, std::filesystem::path acks, std::string id_key,
                           SnapshotPolicy policy)
    : records_path_(std::move(records)),
      acks_path_(std::move(acks)),
      snapshot_path_(snapshot_path(records_path_)),
      id_key_(std::move(id_key)),
      policy_(policy) {}

std::filesystem::path PendingIndex::snapshot_path(const std::filesystem::path& records) {
  std::filesystem::path p = records;
  p += ".index";
  return p;
}

// Leaves the acknowledged ids alone, so that they still count when only the records file is
// started over.
void PendingIndex::State::forget_records() {
  pending.clear();
  offsets_by_id.clear();
  max_seq.reset();
}

// One id may stand on several lines, and an acknowledgement settles them all. Both maps must lose
// the same offsets, or a later lookup would point at entries that are gone.
void PendingIndex::State::drop_pending(std::string_view id) {
  auto it = offsets_by_id.find(std::string(id));
  if (it == offsets_by_id.end()) return;
  for (std::uint64_t off : it->second) pending.erase(off);
  offsets_by_id.erase(it);
}

namespace {

// Not blocking: a named pipe may stand where a file is expected. A file
// that cannot be opened is left closed.
platform::File open_for_reading(const std::filesystem::path& path) {
  auto file = platform::File::open_read(path, {.may_block = false});
  return file ? std::move(*file) : platform::File();
}

// Opens `path` and checks it against what a snapshot saw of it. A file the
// snapshot never read fits only when it is still missing or empty.
bool file_fits(const std::filesystem::path& path, const FileMark& mark, bool whole, platform::File& file_out) {
  file_out = open_for_reading(path);
  if (mark == FileMark{}) return true;
  if (!file_out.is_open()) return false;
  // The mark is made at the snapshot's own offset, not at the present end of the file, because
  // lines may have been appended since.
  auto now = mark_file(file_out, mark.offset, whole);
  return now && *now == mark;
}

// Whether the file at `path` still holds the lines `taken` says, below its
// offset. Another file there now is no mismatch: the next read starts over.
bool still_holds(const std::filesystem::path& path, const auto& taken) {
  // A file that cannot be opened or asked for its identity gives true as well. Only a digest that
  // differs, or cannot be made, counts as a mismatch.
  platform::File file = open_for_reading(path);
  if (!file.is_open()) return true;
  auto info = file.info();
  if (!info || info->id.device != taken.dev || info->id.index != taken.ino) return true;
  auto digest = digest_lines(file, taken.offset);
  return digest && *digest == taken.lines_digest;
}

}  // namespace

// All or nothing: everything is built in a local state and moved into state_ at the end, so a
// snapshot refused halfway leaves the index as it was and the files are read from their start.
bool PendingIndex::resume_from_snapshot_locked() {
  auto snap = load_index_snapshot(snapshot_path_);
  if (!snap || snap->id_key != id_key_) return false;
  platform::File records_file, acks_file;
  const bool fits = file_fits(records_path_, snap->records, false, records_file) &
                    file_fits(acks_path_, snap->acks, true, acks_file);
  if (!fits) return false;

  State state;
  // Must come before the loop, which checks every pending id against these acknowledgements.
  state.acked.adopt(snap->keys, snap->other_ids);
  std::string line;
  for (const auto& [offset, length, digest] : snap->pending) {
    // Every pending line must still be where it was, the same, and unacknowledged.
    if (!records_file.is_open() || offset + length + 1 > snap->records.offset ||
        !pread_exact(records_file, line, static_cast<std::size_t>(length + 1), offset) || line.back() != '\n')
      return false;
    std::string_view raw = std::string_view(line).substr(0, line.size() - 1);
    if (quick_digest(raw) != digest) return false;
    std::string_view text = without_cr(raw);
    auto scan = scan_line(text, id_key_);
    if (!scan || !scan->is_object || !scan->id || state.acked.contains(*scan->id) || !within_json_depth(text))
      return false;
    // The id is used as a key here before the next statement moves it away.
    state.offsets_by_id[*scan->id].push_back(offset);
    state.pending.emplace(offset, Entry{std::move(*scan->id), std::string(text), length, digest});
  }
  state.max_seq = snap->max_seq;

  // Sets a cursor behind the prefix the snapshot covers and notes that prefix as taken without
  // being read, for verify to check. starts() is asked after resume, which counts a start itself.
  // A file with an empty mark is left to be read from its beginning.
  auto take = [](AppendCursor& cursor, const platform::File& file, const FileMark& mark,
                 std::uint64_t lines) -> std::optional<Taken> {
    if (mark == FileMark{} || !file.is_open()) return std::nullopt;
    cursor.resume(file, mark.offset, lines);
    return Taken{mark.dev, mark.ino, mark.offset, lines, cursor.starts()};
  };
  taken_records_ = take(state.records_cursor, records_file, snap->records, snap->records_lines);
  taken_acks_ = take(state.acks_cursor, acks_file, snap->acks, snap->acks_lines);
  state_ = std::move(state);
  snapshot_at_ = std::make_pair(state_.records_cursor.offset(), state_.acks_cursor.offset());
  return true;
}

void PendingIndex::maybe_write_snapshot_locked() {
  const AppendCursor &records_cursor = state_.records_cursor, &acks_cursor = state_.acks_cursor;
  const std::uint64_t r = records_cursor.offset(), a = acks_cursor.offset();
  // Bytes read since the last attempt: with an attempt at 1000 and 200 and cursors now at 1500 and
  // 260, that is 1760 - 1200 = 560. When either cursor stands before its old place, its file was
  // started over and the whole sum counts.
  std::uint64_t since = r + a;
  if (snapshot_at_ && r >= snapshot_at_->first && a >= snapshot_at_->second)
    since -= snapshot_at_->first + snapshot_at_->second;
  bool due = since >= (snapshot_at_ ? policy_.next_bytes : policy_.first_bytes);
  // Many keys in memory make a snapshot due early, since writing one moves them to the key file.
  // After a failed write this is off until a write succeeds; otherwise every refresh that read
  // something new would try again.
  if (!write_failed_ && since > 0 && state_.acked.memory_key_count() >= policy_.memory_keys) due = true;
  if (!due) return;
  // Noted before the attempt, so that a failed one also waits for policy_.next_bytes more.
  snapshot_at_ = std::make_pair(r, a);

  // The marks must be of the very files the cursors read.
  auto mark_of = [](const std::filesystem::path& path, const AppendCursor& cursor,
                    bool whole) -> std::optional<FileMark> {
    // An empty mark says that the cursor has read no file; nullopt says that the file there now
    // cannot be matched to the cursor, and then no snapshot is written.
    if (!cursor.known()) return FileMark{};
    platform::File file = open_for_reading(path);
    if (!file.is_open()) return std::nullopt;
    auto mark = mark_file(file, cursor.offset(), whole);
    if (!mark || mark->dev != cursor.id().device || mark->ino != cursor.id().index) return std::nullopt;
    return mark;
  };
  auto records = mark_of(records_path_, records_cursor, false);
  auto acks = mark_of(acks_path_, acks_cursor, true);
  if (!records || !acks) return;

  IndexSnapshot snap;
  snap.id_key = id_key_;
  snap.records = *records;
  snap.acks = *acks;
  // Still unread prefixes go on unread: the next start reads them.
  snap.records_lines = records_cursor.lines_digest();
  snap.acks_lines = acks_cursor.lines_digest();
  snap.max_seq = state_.max_seq;
  snap.pending.reserve(state_.pending.size());
  for (const auto& [offset, entry] : state_.pending) snap.pending.push_back({offset, entry.length, entry.digest});
  snap.other_ids = state_.acked.other_ids();
  auto keys = write_index_snapshot(snapshot_path_, snap, state_.acked.base(), state_.acked.memory_keys());
  write_failed_ = !keys;
  // The keys in memory are let go only once the file that holds them is written; after a failure
  // they stay and are still found.
  if (keys) state_.acked.rebase(std::move(*keys));
}

// Brings `s` up to the present end of both files. It changes nothing but `s`, so verify can fill a
// fresh state with it while others use the index. Finished lines enter the lasting sets; an
// unfinished last line goes to the tail fields, which are set anew on each call. A read error is
// not passed on: what was read before it stays.
void PendingIndex::read_appended(State& s) const {
  // The acknowledgements first, as a reader of both whole files would.
  s.tail_ack.reset();
  auto acks = s.acks_cursor.read(
      acks_path_,
      [&] {
        // Records acknowledged by the old file have been dropped from pending, and only a full
        // read of the records can bring them back, so the records cursor starts from zero too.
        s.acked.clear();
        s.forget_records();
        s.records_cursor = AppendCursor{};
      },
      [&](std::string_view line, std::uint64_t) {
        if (auto id = ack_line_id(line)) {
          s.acked.insert(*id);
          s.drop_pending(*id);
        }
      });
  // Without its line feed this may be only part of an id, so it does not enter acked;
  // pending_lines merely holds back the record it names for the time being.
  if (acks && !acks->text.empty()) s.tail_ack = ack_line_id(acks->text);

  // The one test for finished lines and the tail alike; `keep` decides where the result goes.
  auto consider = [&](std::string_view raw, auto&& keep) {
    std::string_view line = without_cr(raw);
    auto scan = scan_line(line, id_key_);
    if (!scan) return;
    // Taken before the acknowledgement is looked at, so the highest seq also covers records that
    // are no longer pending.
    if (scan->seq) keep.seq(*scan->seq);
    if (!scan->is_object || !scan->id || s.acked.contains(*scan->id) || !within_json_depth(line)) return;
    keep.record(std::move(*scan->id), line, raw);
  };

  s.tail_record.reset();
  s.tail_seq.reset();
  auto records = s.records_cursor.read(
      records_path_, [&] { s.forget_records(); },
      [&](std::string_view line, std::uint64_t offset) {
        struct {
          State* s;
          std::uint64_t offset;
          void seq(std::uint64_t v) { s->max_seq = std::max(s->max_seq.value_or(0), v); }
          void record(std::string id, std::string_view text, std::string_view raw) {
            s->offsets_by_id[id].push_back(offset);
            // Length and digest are those of the raw line, because resume_from_snapshot_locked
            // compares them with the bytes in the file.
            s->pending.insert_or_assign(offset, Entry{std::move(id), std::string(text), raw.size(), quick_digest(raw)});
          }
        } keep{&s, offset};
        consider(line, keep);
      });
  if (records && !records->text.empty()) {
    struct {
      State* s;
      void seq(std::uint64_t v) { s->tail_seq = v; }
      // Kept outside pending and without an offset: the cursor has not passed this line and will
      // read it again once it is finished.
      void record(std::string id, std::string_view text, std::string_view) {
        s->tail_record.emplace(PendingLine{std::move(id), std::string(text)});
      }
    } keep{&s};
    consider(records->text, keep);
  }
}

// Needs mutex_ held. The first call tries the snapshot, once only; whether or not that works,
// read_appended then takes what lies after the cursors.
void PendingIndex::refresh_locked() {
  if (!started_) {
    started_ = true;
    remove_stale_snapshot_temporaries(snapshot_path_);
    resumed_ = resume_from_snapshot_locked();
  }
  read_appended(state_);
  // A file read from its start again holds no prefix taken unread any more.
  auto still_taken = [](std::optional<Taken>& taken, const AppendCursor& cursor) {
    if (taken && taken->starts != cursor.starts()) taken.reset();
  };
  still_taken(taken_records_, state_.records_cursor);
  still_taken(taken_acks_, state_.acks_cursor);
  maybe_write_snapshot_locked();
}

// Checks the prefixes that a snapshot let the index skip against the digests of their lines. The
// lock is held only at the beginning and the end; between them it works on copies and on a state
// of its own. True means that the index was replaced by a fresh reading.
bool PendingIndex::verify() {
  std::optional<Taken> records, acks;
  {
    std::lock_guard lock(mutex_);
    refresh_locked();
    records = taken_records_;
    acks = taken_acks_;
  }
  if (!records && !acks) return false;
  // The long read goes on beside the index's users.
  const bool records_differ = records && !still_holds(records_path_, *records);
  const bool acks_differ = acks && !still_holds(acks_path_, *acks);
  std::optional<State> fresh;
  if (records_differ || acks_differ) {
    fresh.emplace();
    read_appended(*fresh);
  }
  std::lock_guard lock(mutex_);
  // What was read again meanwhile is no longer taken unread.
  const bool stale = (records_differ && taken_records_ == records) || (acks_differ && taken_acks_ == acks);
  taken_records_.reset();
  taken_acks_.reset();
  if (!stale) return false;
  write_stderr_line("journal index " + path_text(snapshot_path_) + " did not match the journal; read it again");
  state_ = std::move(*fresh);
  // With no earlier attempt noted, all bytes read count towards the next snapshot. The refresh
  // then adds what was appended while the fresh state was being built.
  snapshot_at_.reset();
  refresh_locked();
  return true;
}

// An empty `take` accepts every id. It is called with mutex_ held, so it must not call back into
// this index.
std::vector<PendingLine> PendingIndex::pending_lines(const std::function<bool(std::string_view id)>& take) {
  std::lock_guard lock(mutex_);
  refresh_locked();
  std::vector<PendingLine> out;
  auto offer = [&](const std::string& id, const std::string& text) {
    if (state_.tail_ack && id == *state_.tail_ack) return;
    if (!take || take(id)) out.push_back(PendingLine{id, text});
  };
  for (const auto& [offset, entry] : state_.pending) offer(entry.id, entry.text);
  if (state_.tail_record) offer(state_.tail_record->id, state_.tail_record->text);
  return out;
}

// Parsing happens after pending_lines has released the lock; a line the parser refuses is left
// out.
std::vector<Json> PendingIndex::pending() {
  std::vector<Json> out;
  for (auto& line : pending_lines({}))
    if (auto value = parse_json(line.text)) out.push_back(std::move(*value));
  return out;
}

// The tail's seq is kept apart because its line may still change: 41 from finished lines and 42
// from the tail give 42, without 42 being kept in max_seq.
std::optional<std::uint64_t> PendingIndex::max_seq() {
  std::lock_guard lock(mutex_);
  refresh_locked();
  const auto &max = state_.max_seq, &tail = state_.tail_seq;
  if (max && tail) return std::max(*max, *tail);
  return max ? max : tail;
}

// ---- the process-wide indexes ----

namespace {
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<PendingIndex>>& cache() {
  static std::map<std::string, std::shared_ptr<PendingIndex>> c;
  return c;
}
// Works on the text of the path only: "a/./b" and "a/b" become one key, while a symbolic link and
// its target stay two. When no absolute form can be had, the path is used as given.
std::string absolute_text(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return path_utf8((ec ? p : abs).lexically_normal());
}
}  // namespace

// Zero bytes part the three pieces, so different paths cannot run together into the same key.
// Lookup and creation share one lock, which gives every caller with the same key the same index;
// that lock is held briefly, since the constructor reads no file.
std::shared_ptr<PendingIndex> pending_index(const std::filesystem::path& records, const std::filesystem::path& acks,
                                            std::string_view id_key) {
  std::string key = absolute_text(records);
  key += '\0';
  key += absolute_text(acks);
  key += '\0';
  key += id_key;
  std::lock_guard lock(cache_mutex());
  auto& slot = cache()[key];
  if (!slot) slot = std::make_shared<PendingIndex>(records, acks, std::string(id_key));
  return slot;
}

}  // namespace tc::journal::detail
