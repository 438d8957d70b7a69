// connector_trace lines on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tc {

// The trace line written once a queued message has been sent: three texts.
struct SendTrace {
  std::string command_id;  // "-" when there is none
  std::string detail;      // space-separated key=value pairs
  std::string phase = "ws_writer_sent";
};

// "connector_trace ts={} command_id={} phase={} {}", one whole line.
void write_connector_trace(std::string_view command_id, std::string_view phase, std::string detail);
// The same line, stamped now, with its line feed, added to `out` (to be
// written with others in one go).
void append_connector_trace(std::string& out, std::string_view command_id, std::string_view phase,
                            std::string_view detail);

// The line for a message whose frame has gone out: the trace's detail, then
// " queue_ms={} send_ms={}" measured now from `queued_at` and `send_start`.
// One line alone, for the tests; the connection loop gathers a turn's lines
// with append_sent_trace.
void write_sent_trace(const SendTrace& trace, std::chrono::steady_clock::time_point queued_at,
                      std::chrono::steady_clock::time_point send_start);
// The same line, with its line feed, added to `out` (to be written with others in one go).
void append_sent_trace(std::string& out, const SendTrace& trace, std::chrono::steady_clock::time_point queued_at,
                       std::chrono::steady_clock::time_point send_start);

// Whole milliseconds (rounded down) from `since` to now.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace tc
