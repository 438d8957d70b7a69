// Readers of single journal lines and server frames that answer a few
// questions without building a JSON document. Each exists because the
// document would cost too much where it runs:
// - quick_scan_line: replay reads every record appended since its last pass,
//   and a start with no index reads them all (a million on an old
//   installation); it takes the lines the journal writes itself, and gives up
//   (nullopt) on anything unusual rather than guess.
// - parse_scan_line: the JSON parser's event interface, for what the quick
//   pass gave up on; so the answers are always the parser's.
// - ack_line_id: a line of an acknowledgement file is an id, not JSON.
// - plain_event_ack_id: the connection loop gets one task.event.ack per event
//   during a stream; the plain ones are read here, anything else whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tc::journal::detail {

// The top-level members a scan reads: up to two texts and one integer. An
// empty key watches nothing.
struct ScanKeys {
  std::string_view text[2];
  std::string_view integer;
};
// What they hold; each as json_string_at and json_i64 would read the
// member of the parsed line (the last of a repeated name wins).
struct LineMembers {
  bool is_object = false;
  std::optional<std::string> text[2];               // when the member is a text
  std::optional<std::uint64_t> unsigned_integer;   // when the integer is not negative
  std::optional<std::int64_t> signed_integer;      // when the integer fits in 64 signed bits
  bool operator==(const LineMembers&) const = default;
};
// nullopt when the line is not one JSON value: the quick pass, else the parser.
std::optional<LineMembers> scan_members(std::string_view line, const ScanKeys& keys);
// The same through the JSON parser alone.
std::optional<LineMembers> parse_scan_members(std::string_view line, const ScanKeys& keys);
// Sure answers only, as quick_scan_line below.
std::optional<LineMembers> quick_scan_members(std::string_view line, const ScanKeys& keys);

// What a line holds at its top level.
struct LineScan {
  bool is_object = false;
  std::optional<std::string> id;   // the id member when it is a text (last one wins)
  std::optional<std::uint64_t> seq;  // `seq` when it is a non-negative integer
  bool operator==(const LineScan&) const = default;
};
// nullopt when the line is not one JSON value: the quick pass, else the parser.
std::optional<LineScan> scan_line(std::string_view line, std::string_view id_key);
// The same through the JSON parser alone.
std::optional<LineScan> parse_scan_line(std::string_view line, std::string_view id_key);
// It answers only when it is sure (then exactly as parse_scan_line); anything
// unusual (\u escapes, fractions, long numbers, deep nesting, invalid text)
// gets nullopt and is left to the parser.
std::optional<LineScan> quick_scan_line(std::string_view line, std::string_view id_key);

// The id an acknowledgement line holds: the line trimmed of Unicode white
// space; none when it is empty or not valid UTF-8.
std::optional<std::string> ack_line_id(std::string_view line);

// The parser refuses a value nested deeper than kMaxJsonDepth, which the
// scanners above still read: a line they read is the parser's only when this holds too.
bool within_json_depth(std::string_view line);

// The event id of a plain task.event.ack frame: only "type", "event_id" and
// "task_id", each once, texts of printable ASCII without escapes, the task id
// a plain integer, white space anywhere JSON allows. None for anything else.
std::optional<std::string_view> plain_event_ack_id(std::string_view frame);

}  // namespace tc::journal::detail
