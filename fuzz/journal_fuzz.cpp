// The journal's line scanner and its index of pending records.
//
// Input: the records file, then (after the first NUL byte) the
// acknowledgements file. The index that read the records in two steps must
// agree with one that read them whole.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "fuzz.h"
#include "journal/line_scan.h"
#include "journal/pending_index.h"

namespace {

namespace fs = std::filesystem;
using tc::journal::detail::PendingIndex;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tc-fuzz-journal-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void write(const fs::path& path, std::string_view text, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void scan_each_line(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto quick = tc::journal::detail::quick_scan_line(line, "event_id");
    auto full = tc::journal::detail::parse_scan_line(line, "event_id");
    if (quick) tc::fuzz::check(full && *quick == *full, "the quick scan answers as the parser");
    auto scan = tc::journal::detail::scan_line(line, "event_id");
    tc::fuzz::check(scan == (quick ? quick : full), "scan_line is the quick scan, else the parser");
  }
}

std::string dump_all(const std::vector<tc::Json>& values) {
  std::string out;
  for (const auto& v : values) out += tc::dump_compact(v) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = tc::fuzz::with_deep_form(data, size);
  std::string_view text = in.text;
  auto nul = text.find('\0');
  std::string_view records = text.substr(0, nul);
  std::string_view acks = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  scan_each_line(records);
  scan_each_line(in.deep);

  const fs::path a = work_dir() / "a.jsonl", b = work_dir() / "b.jsonl", acks_path = work_dir() / "acks.log";
  write(acks_path, acks);
  std::size_t half = records.size() / 2;
  write(a, records.substr(0, half));
  PendingIndex stepwise(a, acks_path, "event_id");
  stepwise.pending();
  write(a, records.substr(half), /*append=*/true);
  write(b, records);
  PendingIndex whole(b, acks_path, "event_id");
  tc::fuzz::check(dump_all(stepwise.pending()) == dump_all(whole.pending()), "a read in steps equals a whole read");
  tc::fuzz::check(stepwise.max_seq() == whole.max_seq(), "the same largest seq");

  // A deep line between two plain ones is skipped alone.
  std::string deep_file = "{\"event_id\":\"e1\",\"seq\":1}\n" + in.deep + "\n{\"event_id\":\"e2\",\"seq\":2}\n";
  write(b, in.deep.empty() ? std::string_view(records) : std::string_view(deep_file));
  write(acks_path, "");
  PendingIndex deep(b, acks_path, "event_id");
  deep.pending();
  return 0;
}
