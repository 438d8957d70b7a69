/*
 * Reads workspace files for a reply, either as checked UTF-8 text or as raw bytes sent in base64.
 * Both readers go through open_resolved, which checks the path, opens it and checks the opened
 * file again, and then read from that one handle. They limit what they hold in memory, not the
 * size of the file. workspace_read_outcome picks the reader from the request's mode and builds the
 * payload.
 */
#include "workspace/read.h"

#include <algorithm>
#include <utility>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "workspace/path_rules.h"
#include "workspace/request.h"

namespace tc::workspace {
namespace {

// Large enough to keep the system calls few, small enough to stay in cache
// between the read and the check.
constexpr std::size_t kChunk = 256 * 1024;

// The size comes from the open handle, while the canonical path is the one found before opening;
// the blob reader hands that path on for the content type.
struct OpenedFile {
  platform::File file;
  std::uint64_t size = 0;
  std::filesystem::path canonical;
};

// Opens the resolved file without following a link or blocking on a FIFO
// swapped in since the check, and checks again what was actually opened.
[[nodiscard]] Result<OpenedFile> open_resolved(const config::WorkspaceConfig& workspace, std::string_view requested) {
  TC_ASSIGN(std::filesystem::path canonical, resolve_workspace_path(workspace, requested));
  const std::string shown = to_valid_utf8(requested);
  TC_ASSIGN_CTX(platform::File file, platform::File::open_read(canonical, {.follow_links = false, .may_block = false}),
                "failed to read " + shown);
  // Asked of the handle, not the path, so the kind and size belong to the file that will be read
  // even if the name now leads elsewhere.
  TC_ASSIGN_CTX(platform::FileInfo info, file.info(), "failed to stat " + shown);
  if (info.kind != platform::FileKind::File) return fail("path is not a file: " + shown);
  // Without the opened file's own path there is nothing to check it by, so nothing is read.
  TC_ASSIGN_CTX(const std::filesystem::path real, file.final_path(), "failed to read " + shown);
  if (!path_has_prefix(real, path_from_utf8(workspace.path)))
    return fail("path escapes authorized workspace: " + shown);
  if (is_sensitive_file(real)) return fail("blocked sensitive file: " + shown);
  return OpenedFile{std::move(file), info.size, std::move(canonical)};
}

// Where the incomplete character at the end of `s` begins, or s.size().
std::size_t complete_prefix(std::string_view s) {
  // Steps back over at most three continuation bytes to reach the lead byte, then compares the
  // bytes present with the length that lead calls for. For "a" followed by E2 82, the lead E2 at
  // index 1 needs three bytes and only two are there, so the result is 1.
  std::size_t k = s.size();
  std::size_t back = 0;
  while (k > 0 && back < 3 && (static_cast<unsigned char>(s[k - 1]) & 0xC0) == 0x80) {
    --k;
    ++back;
  }
  // Nothing but continuation bytes: report the text as complete, so that the caller's UTF-8 check
  // refuses it instead of carrying it along.
  if (k == 0) return s.size();
  auto lead = static_cast<unsigned char>(s[k - 1]);
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.size() - (k - 1) < need ? k - 1 : s.size();
}

}  // namespace

Result<TextRead> read_workspace_text(const config::WorkspaceConfig& workspace, std::string_view requested, std::size_t limit) {
  TC_ASSIGN(OpenedFile file, open_resolved(workspace, requested));
  const std::string shown = to_valid_utf8(requested);
  // Enough to cut at a character boundary: the limit plus one whole character.
  const std::size_t keep = limit > SIZE_MAX - 4 ? SIZE_MAX : limit + 4;
  // Stops growing at `keep` bytes, but the loop reads on, because invalid UTF-8 far past the limit
  // must still fail the read.
  std::string kept;
  std::string pending;  // an incomplete character carried to the next chunk
  std::string chunk(kChunk, '\0');
  // The size at opening bounds the read, so a file that keeps growing ends.
  std::uint64_t left = file.size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    auto got = file.file.read(chunk.data(), want);
    if (!got) return fail(std::move(got).error().context("failed to read " + shown));
    // The file became shorter after it was opened; what was read so far is used.
    if (*got == 0) break;
    left -= *got;
    std::string_view data(chunk.data(), *got);
    if (kept.size() < keep) kept.append(data.substr(0, std::min(data.size(), keep - kept.size())));
    // Checked where it lies, unless a character was cut at the previous chunk's end.
    std::string joined;
    std::string_view whole = data;
    // At most three bytes are carried over, so the joined copy is barely larger than the chunk.
    if (!pending.empty()) {
      joined = pending;
      joined.append(data);
      whole = joined;
    }
    std::size_t cut = complete_prefix(whole);
    if (!is_valid_utf8(whole.substr(0, cut)))
      return fail(Error("stream did not contain valid UTF-8").context("failed to read " + shown));
    // `whole` views either `chunk` or `joined`, not `pending`, so this assignment does not
    // overwrite its own source. When nothing is cut off, it empties `pending`.
    pending.assign(whole.substr(cut));
  }
  // Bytes still waiting here are a character that the end of the file cut short.
  if (!pending.empty()) return fail(Error("stream did not contain valid UTF-8").context("failed to read " + shown));
  // `kept` may itself end inside a character, but only past the limit. With a limit of 10 it stops
  // at 14 bytes, and a character split there starts at offset 11 or later, in the part that is
  // dropped.
  auto [text, truncated] = truncate_utf8(kept, limit);
  return TextRead{std::move(text), truncated};
}

Result<BlobRead> read_workspace_blob(const config::WorkspaceConfig& workspace, std::string_view requested,
                                     std::uint64_t max_bytes) {
  TC_ASSIGN(OpenedFile file, open_resolved(workspace, requested));
  const std::string shown = to_valid_utf8(requested);
  // The cap also keeps `max_bytes + 1` below from overflowing.
  max_bytes = std::min<std::uint64_t>(max_bytes, kBlobMaxBytes);
  BlobRead blob;
  blob.size_bytes = file.size;
  blob.canonical = std::move(file.canonical);
  // One byte past the limit tells whether there was more.
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, file.size + 1)), '\0');
  std::size_t total = 0;
  for (;;) {
    // A full buffer either proves there is more than allowed or has to grow, so a read is not
    // asked for zero bytes, which would look like the end of the file. With a limit of 1,024, a
    // 5,000-byte file fills 1,025 bytes and stops; a 500-byte file gets 501, and the spare byte
    // lets the next read report the end. Growth is needed only when the file got longer after
    // opening.
    if (total == buffer.size()) {
      if (total > max_bytes) break;
      buffer.resize(std::min<std::size_t>(buffer.size() + kChunk, static_cast<std::size_t>(max_bytes + 1)));
    }
    auto got = file.file.read(buffer.data() + total, buffer.size() - total);
    if (!got) return fail(std::move(got).error().context("failed to read " + shown));
    if (*got == 0) break;
    total += *got;
  }
  blob.truncated = total > max_bytes;
  // Drops the extra byte that served only to detect truncation.
  buffer.resize(std::min<std::size_t>(total, static_cast<std::size_t>(max_bytes)));
  blob.bytes = std::move(buffer);
  return blob;
}

std::string content_type_for(const std::filesystem::path& file) {
  static const std::pair<const char*, const char*> table[] = {
      {"md", "text/markdown; charset=utf-8"},     {"mkd", "text/markdown; charset=utf-8"},
      {"mkdn", "text/markdown; charset=utf-8"},   {"mdown", "text/markdown; charset=utf-8"},
      {"markdown", "text/markdown; charset=utf-8"},
      {"c", "text/plain; charset=utf-8"},         {"h", "text/plain; charset=utf-8"},
      {"js", "text/plain; charset=utf-8"},        {"ts", "text/plain; charset=utf-8"},
      {"rs", "text/plain; charset=utf-8"},        {"py", "text/plain; charset=utf-8"},
      {"go", "text/plain; charset=utf-8"},        {"cc", "text/plain; charset=utf-8"},
      {"sh", "text/plain; charset=utf-8"},        {"txt", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},       {"jsx", "text/plain; charset=utf-8"},
      {"tsx", "text/plain; charset=utf-8"},       {"css", "text/plain; charset=utf-8"},
      {"cpp", "text/plain; charset=utf-8"},       {"hpp", "text/plain; charset=utf-8"},
      {"bat", "text/plain; charset=utf-8"},       {"ps1", "text/plain; charset=utf-8"},
      {"yml", "text/plain; charset=utf-8"},       {"xml", "text/plain; charset=utf-8"},
      {"sql", "text/plain; charset=utf-8"},       {"scss", "text/plain; charset=utf-8"},
      {"java", "text/plain; charset=utf-8"},      {"toml", "text/plain; charset=utf-8"},
      {"yaml", "text/plain; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},        {"html", "text/html; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xls", "application/vnd.ms-excel"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"doc", "application/msword"},
      {"pdf", "application/pdf"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"jpg", "image/jpeg"},                      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
  };
  const std::string name = path_utf8(file.filename());
  auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".md" gets the generic type.
  if (name == ".." || dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return "application/octet-stream";
  // Table entries are lower case, so "README.MD" finds "md". Only the text after the last dot
  // counts: "a.txt.gz" looks up "gz" and falls through to the generic type.
  const std::string lower = ascii_lower(ext);
  for (const auto& [e, type] : table)
    if (lower == e) return type;
  return "application/octet-stream";
}

Result<Json> workspace_read_outcome(const std::vector<config::WorkspaceConfig>& workspaces, const Json& request) {
  auto key = json_string_at(request, "workspace_fingerprint");
  if (!key) return fail("workspace.read missing workspace_fingerprint");
  auto path = json_string_at(request, "path");
  if (!path) return fail("workspace.read missing path");
  TC_ASSIGN(config::WorkspaceConfig ws, config::find_workspace(workspaces, *key));
  // A missing mode, or one other than "blob", means text.
  const bool blob_mode = json_string_at(request, "mode") == std::optional<std::string>("blob");
  Json payload = Json::object();
  if (!blob_mode) {
    TC_ASSIGN(TextRead read, read_workspace_text(ws, *path, kServerTextReadLimit));
    payload["path"] = *path;
    payload["content"] = std::move(read.text);
    payload["truncated"] = read.truncated;
    return payload;
  }
  std::uint64_t max_bytes = non_negative_integer_at(request, "max_bytes").value_or(kBlobDefaultBytes);
  // A request for 10 bytes is raised to 1,024, and one for 100,000,000 is lowered to 33,554,432.
  // Base64 adds a third, so the largest reply carries about 44.7 million characters.
  max_bytes = std::clamp(max_bytes, kBlobMinBytes, kBlobMaxBytes);
  TC_ASSIGN(BlobRead blob, read_workspace_blob(ws, *path, max_bytes));
  payload["path"] = *path;
  payload["content_base64"] = base64_encode(blob.bytes);
  // Taken from the canonical path, so a link named "latest" that leads to "report.pdf" is sent as
  // a PDF.
  payload["content_type"] = content_type_for(blob.canonical);
  payload["size_bytes"] = blob.size_bytes;
  payload["truncated"] = blob.truncated;
  return payload;
}

}  // namespace tc::workspace
