// The journal's line scanner, its index of pending records and the answers
// from the commands history.
//
// Input: the records file, then (after the first NUL byte) the
// acknowledgements file. The index that read the records in two steps must
// agree with one that read them whole; a command's latest status read from
// the records file must be the one of its whole parsed history.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "fuzz.h"
#include "journal/command_status.h"
#include "journal/journal.h"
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
    const tc::journal::detail::ScanKeys keys{{"connector_command_id", "status"}, "task_id"};
    auto quick_members = tc::journal::detail::quick_scan_members(line, keys);
    if (quick_members)
      tc::fuzz::check(quick_members == tc::journal::detail::parse_scan_members(line, keys),
                      "the quick scan of members answers as the parser");
  }
}

// Every command id the records name, and one they do not.
void check_command_statuses(const fs::path& path) {
  auto records = tc::journal::read_jsonl(path);
  if (!records) return;
  std::vector<std::string> ids{"", "c"};
  for (const auto& r : *records)
    if (auto id = tc::json_string_at(r, "connector_command_id"); id && ids.size() < 64) ids.push_back(*id);
  for (const auto& id : ids)
    tc::fuzz::check(tc::journal::latest_command_status(path, id) == tc::journal::latest_command_status(*records, id),
                    "a command's latest status is the one of its parsed history");
  tc::fuzz::check(tc::journal::commands_left_in(path, "running").has_value(), "the commands left are read");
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
  check_command_statuses(b);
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
