/*
 * Builds connector_trace lines and sends them to standard error. The append_ functions add a
 * complete line, line feed included, to the caller's string, so several lines can share one write.
 * The write_ functions build a single line that way and pass it to write_stderr_raw, so an active
 * StderrHold on the thread collects it like other text.
 */
#include "common/trace.h"

#include "common/log.h"
#include "common/time.h"

namespace tc {

void append_connector_trace(std::string& out, std::string_view command_id, std::string_view phase,
                            std::string_view detail) {
  out += "connector_trace ts=";
  out += now_rfc3339_trace();
  out += " command_id=";
  out += command_id;
  out += " phase=";
  out += phase;
  out += ' ';
  out += detail;
  out += '\n';
}

void write_connector_trace(std::string_view command_id, std::string_view phase, std::string detail) {
  std::string line;
  append_connector_trace(line, command_id, phase, detail);
  // The raw form is used because the line already ends in a line feed.
  write_stderr_raw(line);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  // A `since` later than now would give a negative difference, which the unsigned result would
  // turn into a huge number; it counts as 0.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void append_sent_trace(std::string& out, const SendTrace& trace, std::chrono::steady_clock::time_point queued_at,
                       std::chrono::steady_clock::time_point send_start) {
  // queue_ms first, so that it is never below send_ms.
  std::uint64_t queue_ms = elapsed_ms(queued_at);
  std::uint64_t send_ms = elapsed_ms(send_start);
  // The timings are joined to the trace's own detail as further key=value pairs, and the line's ts
  // is taken after both have been measured.
  append_connector_trace(out, trace.command_id, trace.phase,
                    trace.detail + " queue_ms=" + std::to_string(queue_ms) + " send_ms=" + std::to_string(send_ms));
}

void write_sent_trace(const SendTrace& trace, std::chrono::steady_clock::time_point queued_at,
                      std::chrono::steady_clock::time_point send_start) {
  std::string line;
  append_sent_trace(line, trace, queued_at, send_start);
  write_stderr_raw(line);
}

}  // namespace tc
