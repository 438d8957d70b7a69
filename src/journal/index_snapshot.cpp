// The companion index file of a records file ("events.jsonl.index" beside
// "events.jsonl"): what lets a start go on from where the previous process
// stopped reading instead of reading the journal whole. On a journal of a
// million acknowledged events (about 490 MB) that is the difference between
// seconds and a tenth of one before "connector online", and the acknowledged
// ids stay on disk instead of in memory.
//
// The file, numbers as 8 bytes in the machine's order (it never leaves it):
// the magic "TCPIDX02", the header's length, the header, a digest of the
// header, the acknowledged keys (16 bytes each, strictly ascending), and a
// digest chained over the keys in pieces of kChunk bytes, seeded with the
// header's. The header holds the id key, a mark of each file (device, inode,
// offset read up to, digest of the bytes before it), the chained line
// digests, the highest seq, the pending lines (offset, length, digest), the
// acknowledged ids that are no canonical UUID, and the key count. Anything
// that does not add up is no snapshot; the start then reads the files whole.
//
// The keys are looked up on disk. Memory holds a filter of 10 bits per key
// with 6 probes (about one false hit in a hundred, 1.25 bytes a key instead
// of 16) and every 256th key: a key the filter passes costs one read of at
// most 256 keys (4 KiB) and a binary search in them.
//
// The records file is digested in samples (its first and last 4 KiB before
// the offset and 16 pieces between), so that a start reads some 72 KiB of it
// however large it is; what a start takes from it, the pending lines, is
// checked line by line anyway. The acknowledgement file is digested whole: an
// id wrongly taken for acknowledged would be an event never sent.
#include "journal/index_snapshot.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "common/crypto.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tc::journal::detail {
namespace {

constexpr char kMagic[8] = {'T', 'C', 'P', 'I', 'D', 'X', '0', '2'};
constexpr std::size_t kChunk = 1 << 16;       // keys are digested and read in pieces of this size
constexpr std::uint64_t kSparseStep = 256;    // one key in memory per this many on disk
constexpr std::uint64_t kFilterBitsPerKey = 10;
constexpr int kFilterProbes = 6;
constexpr std::uint64_t kSampleSize = 4096;
constexpr int kSamples = 16;

constexpr std::uint64_t kP1 = 0x9E3779B97F4A7C15ull, kP2 = 0xC2B2AE3D27D4EB4Full, kP3 = 0x165667B19E3779F9ull;

std::uint64_t mix(std::uint64_t h, std::uint64_t w) { return std::rotl(h ^ (w * kP2), 31) * kP1; }

std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

bool pread_all(const platform::File& file, char* out, std::size_t size, std::uint64_t offset) {
  auto got = file.read_at(out, size, offset);
  return got && *got == size;
}

std::pair<std::uint64_t, std::uint64_t> filter_hashes(const AckKey& k) {
  return {finish(k.hi ^ std::rotl(k.lo, 17)), finish(k.lo * kP3 + k.hi) | 1};
}

// The filter's bit for probe `i`, spread over all `bits` by a multiply, so
// the filter need not be rounded up to a power of two (that doubled it).
std::uint64_t filter_bit(std::uint64_t h1, std::uint64_t h2, int i, std::uint64_t bits) {
  const std::uint64_t h = h1 + static_cast<std::uint64_t>(i) * h2;
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(h) * bits) >> 64);
}

// Builds the filter and the sparse keys while the keys stream past.
class KeyIndexBuilder {
 public:
  explicit KeyIndexBuilder(std::uint64_t count)
      : filter_(std::max<std::uint64_t>(1, (count * kFilterBitsPerKey + 63) / 64)) {
    sparse_.reserve(static_cast<std::size_t>(count / kSparseStep + 1));
  }
  void add(const AckKey& key) {
    if (seen_ % kSparseStep == 0) sparse_.push_back(key);
    ++seen_;
    auto [h1, h2] = filter_hashes(key);
    const std::uint64_t bits = filter_.size() * 64;
    for (int i = 0; i < kFilterProbes; ++i) {
      const std::uint64_t bit = filter_bit(h1, h2, i, bits);
      filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  std::uint64_t seen() const { return seen_; }
  std::shared_ptr<const KeyFile> make(platform::File file, std::uint64_t at) {
    return std::make_shared<const KeyFile>(std::move(file), at, seen_, std::move(filter_), std::move(sparse_));
  }

 private:
  std::uint64_t seen_ = 0;
  std::vector<std::uint64_t> filter_;
  std::vector<AckKey> sparse_;
};

void put64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_text(std::string& out, std::string_view text) {
  put64(out, text.size());
  out.append(text);
}
void put_mark(std::string& out, const FileMark& m) {
  put64(out, m.dev);
  put64(out, m.ino);
  put64(out, m.offset);
  put64(out, m.digest);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool u64(std::uint64_t& v) {
    if (rest_.size() < 8) return false;
    v = load64(rest_.data());
    rest_.remove_prefix(8);
    return true;
  }
  bool text(std::string& out) {
    std::uint64_t n = 0;
    if (!u64(n) || n > rest_.size()) return false;
    out.assign(rest_.data(), static_cast<std::size_t>(n));
    rest_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  bool mark(FileMark& m) { return u64(m.dev) && u64(m.ino) && u64(m.offset) && u64(m.digest); }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

void encode_key(const AckKey& k, char* out) {
  std::memcpy(out, &k.hi, 8);
  std::memcpy(out + 8, &k.lo, 8);
}
AckKey decode_key(const char* p) { return AckKey{load64(p), load64(p + 8)}; }

// A snapshot's temporary file: "<name>.tmp-<pid>-<hex>", locked by its
// writer until the rename, so that a sweep can tell a killed writer's.
bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  for (char c : name.substr(0, dash))
    if (c < '0' || c > '9') return false;
  for (char c : name.substr(dash + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string temporary_prefix(const std::filesystem::path& path) {
  return path_utf8(path.filename()) + ".tmp-";
}

struct Temporary {
  std::filesystem::path path;
  platform::File file;
};

Result<Temporary> create_temporary(const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = path;
    temp += path_from_utf8(".tmp-" + std::to_string(platform::current_process_id()) + "-" + uuid_v4().substr(0, 8));
    auto created = platform::File::create_new(temp);
    if (!created) return fail(std::move(created).error().context("failed to write journal index " + path_text(temp)));
    if (!*created) return fail(os_error(EEXIST).context("failed to write journal index " + path_text(temp)));
    // A sweep may have taken the file between its creation and the lock.
    auto locked = (*created)->lock();
    if (locked && *locked && platform::file_info(temp).value_or(std::nullopt))
      return Temporary{std::move(temp), std::move(**created)};
    if (attempt == 1) return fail(os_error(EIO).context("failed to write journal index " + path_text(temp)));
  }
}

}  // namespace

void remove_stale_snapshot_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  const std::string prefix = temporary_prefix(path);
  auto listing = platform::FolderReader::open(dir.empty() ? std::filesystem::path(".") : dir);
  if (!listing) return;
  std::vector<std::filesystem::path> stale;
  platform::FolderEntry entry;
  while (listing->next(entry)) {
    if (!is_temporary_name(entry.name, prefix)) continue;
    const std::filesystem::path name = dir / path_from_utf8(entry.name);
    auto file = platform::File::open_read(name, {.follow_links = false, .may_block = false});
    if (!file) continue;
    auto info = file->info();
    auto locked = info && info->kind == platform::FileKind::File ? file->lock(false) : Result<bool>(false);
    if (locked && *locked) (void)platform::remove_file(name);
  }
}

std::uint64_t quick_digest(std::string_view bytes, std::uint64_t seed) {
  std::uint64_t a = seed ^ kP1, b = seed ^ kP2, c = seed ^ kP3, d = seed;
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 32; p += 32, n -= 32) {
    a = mix(a, load64(p));
    b = mix(b, load64(p + 8));
    c = mix(c, load64(p + 16));
    d = mix(d, load64(p + 24));
  }
  std::uint64_t h = std::rotl(a, 1) + std::rotl(b, 7) + std::rotl(c, 12) + std::rotl(d, 18);
  for (; n >= 8; p += 8, n -= 8) h = mix(h, load64(p));
  std::uint64_t last = 0;
  if (n != 0) std::memcpy(&last, p, n);  // p may be null for empty input
  h = mix(h, last ^ (static_cast<std::uint64_t>(n) << 56));
  return finish(h ^ bytes.size());
}

std::optional<FileMark> mark_file(const platform::File& file, std::uint64_t offset, bool whole) {
  auto info = file.info();
  if (!info || info->size < offset) return std::nullopt;
  FileMark mark{info->id.device, info->id.index, offset, 0};
  std::uint64_t h = quick_digest({}, offset);
  std::string buf;
  auto take = [&](std::uint64_t at, std::uint64_t size) {
    buf.resize(static_cast<std::size_t>(size));
    if (!pread_all(file, buf.data(), buf.size(), at)) return false;
    h = quick_digest(buf, h);
    return true;
  };
  if (whole || offset <= kSampleSize * (kSamples + 2)) {
    for (std::uint64_t at = 0; at < offset; at += kChunk)
      if (!take(at, std::min<std::uint64_t>(kChunk, offset - at))) return std::nullopt;
  } else {
    // The start, the bytes just before the offset, and samples between.
    if (!take(0, kSampleSize) || !take(offset - kSampleSize, kSampleSize)) return std::nullopt;
    const std::uint64_t span = offset - 2 * kSampleSize;
    for (int i = 0; i < kSamples; ++i)
      if (!take(kSampleSize + span * static_cast<std::uint64_t>(i) / kSamples, kSampleSize)) return std::nullopt;
  }
  mark.digest = h;
  return mark;
}

std::optional<std::uint64_t> digest_lines(const platform::File& file, std::uint64_t end) {
  std::uint64_t h = 0;
  // Small pieces: a big buffer would stay with the idle process as heap.
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(end, kChunk)), '\0');
  std::string carry;
  for (std::uint64_t at = 0; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
    if (!pread_all(file, buf.data(), n, at)) return std::nullopt;
    at += n;
    std::string_view rest(buf.data(), n);
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      if (carry.empty()) {
        h = chain_line_digest(h, rest.substr(0, nl));
      } else {
        carry.append(rest.substr(0, nl));
        h = chain_line_digest(h, carry);
        carry.clear();
      }
    }
    carry.append(rest);
  }
  if (!carry.empty()) return std::nullopt;
  return h;
}

// ---- KeyFile ----

KeyFile::KeyFile(platform::File file, std::uint64_t at, std::uint64_t count, std::vector<std::uint64_t> filter,
                 std::vector<AckKey> sparse)
    : file_(std::move(file)), at_(at), count_(count), filter_(std::move(filter)), sparse_(std::move(sparse)) {}

bool KeyFile::contains(const AckKey& key) const {
  if (count_ == 0) return false;
  auto [h1, h2] = filter_hashes(key);
  const std::uint64_t bits = filter_.size() * 64;
  for (int i = 0; i < kFilterProbes; ++i) {
    const std::uint64_t bit = filter_bit(h1, h2, i, bits);
    if (!(filter_[bit / 64] & (std::uint64_t{1} << (bit % 64)))) return false;
  }
  auto it = std::upper_bound(sparse_.begin(), sparse_.end(), key);
  if (it == sparse_.begin()) return false;
  const std::uint64_t first = static_cast<std::uint64_t>(it - sparse_.begin() - 1) * kSparseStep;
  const std::uint64_t n = std::min(kSparseStep, count_ - first);
  char block[kSparseStep * 16];
  // A block that cannot be read answers "not acknowledged": at worst a
  // record is sent once more, never left out.
  if (!pread_all(file_, block, static_cast<std::size_t>(n * 16), at_ + first * 16)) return false;
  std::uint64_t lo = 0, hi = n;
  while (lo < hi) {
    std::uint64_t mid = (lo + hi) / 2;
    AckKey k = decode_key(block + mid * 16);
    if (k == key) return true;
    if (k < key) lo = mid + 1;
    else hi = mid;
  }
  return false;
}

bool KeyFile::for_each(const std::function<void(const AckKey&)>& each) const {
  std::string buf(kChunk, '\0');
  for (std::uint64_t done = 0; done < count_;) {
    const std::uint64_t n = std::min<std::uint64_t>(kChunk / 16, count_ - done);
    if (!pread_all(file_, buf.data(), static_cast<std::size_t>(n * 16), at_ + done * 16)) return false;
    for (std::uint64_t i = 0; i < n; ++i) each(decode_key(buf.data() + i * 16));
    done += n;
  }
  return true;
}

// ---- the file ----
//
// magic, header length, header, header digest, the keys (16 bytes each,
// sorted), and a digest of the keys chained over pieces of kChunk bytes.

std::optional<IndexSnapshot> load_index_snapshot(const std::filesystem::path& path) {
  // Not blocking: something else than a file of ours (a named pipe) may be there.
  auto opened = platform::File::open_read(path, {.may_block = false});
  if (!opened) return std::nullopt;
  platform::File file = std::move(*opened);
  auto info = file.info();
  if (!info || info->kind != platform::FileKind::File) return std::nullopt;
  const std::uint64_t size = info->size;

  char head[16];
  if (size < 16 || !pread_all(file, head, 16, 0) || std::memcmp(head, kMagic, 8) != 0) return std::nullopt;
  const std::uint64_t header_len = load64(head + 8);
  if (header_len > size - 16 || size - 16 - header_len < 16) return std::nullopt;
  std::string header(static_cast<std::size_t>(header_len), '\0');
  char digest_bytes[8];
  if (!pread_all(file, header.data(), header.size(), 16) ||
      !pread_all(file, digest_bytes, 8, 16 + header_len))
    return std::nullopt;
  const std::uint64_t header_digest = quick_digest(header);
  if (load64(digest_bytes) != header_digest) return std::nullopt;

  IndexSnapshot snap;
  Reader r(header);
  std::uint64_t has_seq = 0, seq = 0, pending = 0, others = 0, keys = 0;
  if (!r.text(snap.id_key) || !r.mark(snap.records) || !r.mark(snap.acks) || !r.u64(snap.records_lines) ||
      !r.u64(snap.acks_lines) || !r.u64(has_seq) || !r.u64(seq) ||
      !r.u64(pending) || pending > header_len / 24)
    return std::nullopt;
  if (has_seq) snap.max_seq = seq;
  snap.pending.reserve(static_cast<std::size_t>(pending));
  for (std::uint64_t i = 0; i < pending; ++i) {
    IndexSnapshot::Line line;
    if (!r.u64(line.offset) || !r.u64(line.length) || !r.u64(line.digest)) return std::nullopt;
    snap.pending.push_back(line);
  }
  if (!r.u64(others) || others > header_len / 8) return std::nullopt;
  for (std::uint64_t i = 0; i < others; ++i) {
    std::string id;
    if (!r.text(id)) return std::nullopt;
    snap.other_ids.push_back(std::move(id));
  }
  if (!r.u64(keys) || !r.done()) return std::nullopt;
  const std::uint64_t keys_at = 16 + header_len + 8;
  if (keys > (size - keys_at) / 16 || keys_at + keys * 16 + 8 != size) return std::nullopt;

  KeyIndexBuilder builder(keys);
  std::string buf(kChunk, '\0');
  std::uint64_t chained = header_digest;
  std::optional<AckKey> previous;
  for (std::uint64_t done = 0; done < keys;) {
    const std::uint64_t n = std::min<std::uint64_t>(kChunk / 16, keys - done);
    if (!pread_all(file, buf.data(), static_cast<std::size_t>(n * 16), keys_at + done * 16)) return std::nullopt;
    chained = quick_digest(std::string_view(buf.data(), static_cast<std::size_t>(n * 16)), chained);
    for (std::uint64_t i = 0; i < n; ++i) {
      AckKey k = decode_key(buf.data() + i * 16);
      if (previous && !(*previous < k)) return std::nullopt;
      previous = k;
      builder.add(k);
    }
    done += n;
  }
  if (!pread_all(file, digest_bytes, 8, keys_at + keys * 16) || load64(digest_bytes) != chained)
    return std::nullopt;
  snap.keys = builder.make(std::move(file), keys_at);
  return snap;
}

Result<std::shared_ptr<const KeyFile>> write_index_snapshot(const std::filesystem::path& path,
                                                            const IndexSnapshot& snapshot, const KeyFile* base,
                                                            const std::vector<AckKey>& extra) {
  // The count first: the header holds it.
  std::uint64_t count = 0;
  {
    std::size_t e = 0;
    auto count_up_to = [&](const AckKey& k) {
      for (; e < extra.size() && extra[e] < k; ++e) ++count;
      if (e < extra.size() && extra[e] == k) ++e;
      ++count;
    };
    if (base && !base->for_each(count_up_to)) return fail("cannot read the previous journal index");
    count += extra.size() - e;
  }

  std::string header;
  put_text(header, snapshot.id_key);
  put_mark(header, snapshot.records);
  put_mark(header, snapshot.acks);
  put64(header, snapshot.records_lines);
  put64(header, snapshot.acks_lines);
  put64(header, snapshot.max_seq ? 1 : 0);
  put64(header, snapshot.max_seq.value_or(0));
  put64(header, snapshot.pending.size());
  for (const auto& line : snapshot.pending) {
    put64(header, line.offset);
    put64(header, line.length);
    put64(header, line.digest);
  }
  put64(header, snapshot.other_ids.size());
  for (const auto& id : snapshot.other_ids) put_text(header, id);
  put64(header, count);

  const std::uint64_t header_digest = quick_digest(header);
  std::string prefix(kMagic, 8);
  put64(prefix, header.size());
  prefix += header;
  put64(prefix, header_digest);
  const std::uint64_t keys_at = prefix.size();

  auto temp = create_temporary(path);
  if (!temp) return fail(std::move(temp).error());
  platform::File& out = temp->file;
  std::optional<Error> failure;
  auto write_all = [&](std::string_view bytes) {
    auto written = out.write(bytes);
    if (!written) failure = std::move(written).error();
    return written.has_value();
  };
  bool ok = write_all(prefix);

  KeyIndexBuilder builder(count);
  std::string chunk;
  chunk.reserve(kChunk);
  std::uint64_t chained = header_digest;
  auto emit = [&](const AckKey& k) {
    builder.add(k);
    char bytes[16];
    encode_key(k, bytes);
    chunk.append(bytes, 16);
    if (chunk.size() == kChunk) {
      chained = quick_digest(chunk, chained);
      ok = ok && write_all(chunk);
      chunk.clear();
    }
  };
  std::size_t e = 0;
  auto merge_up_to = [&](const AckKey& k) {
    while (e < extra.size() && extra[e] < k) emit(extra[e++]);
    if (e < extra.size() && extra[e] == k) ++e;
    emit(k);
  };
  if (base && !base->for_each(merge_up_to)) ok = false;
  while (e < extra.size()) emit(extra[e++]);
  if (!chunk.empty()) {
    chained = quick_digest(chunk, chained);
    ok = ok && write_all(chunk);
  }
  std::string tail;
  put64(tail, chained);
  ok = ok && builder.seen() == count && write_all(tail);
  if (ok) {
    if (auto renamed = out.rename(temp->path, path); !renamed) {
      failure = std::move(renamed).error();
      ok = false;
    }
  }
  if (!ok) {
    out = platform::File();
    (void)platform::remove_file(temp->path);
    return fail(failure.value_or(os_error(EIO)).context("failed to write journal index " + path_text(temp->path)));
  }
  out.unlock();
  return builder.make(std::move(out), keys_at);
}

}  // namespace tc::journal::detail
