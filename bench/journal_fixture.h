// An old installation's journal for the benchmarks: many acknowledged events
// (and command acknowledgements, one per ten events) and a few pending ones.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "common/crypto.h"
#include "journal/state.h"

namespace tc {

// Writes a synthetic journal straight into its four files: JSON lines for events and command
// acknowledgements, bare ids for those acknowledged. A record is pending when its id is absent
// from the matching id file, and the pending ones come last. The JSON is joined by hand without
// escaping, so an id must need none.
inline std::string event_line(const std::string& id, std::uint64_t seq) {
  return R"({"type":"task.event","event_id":")" + id + R"(","run_id":"9b8e7c1e-6c1f-4d55-9a3a-3f3c1c2f7e11","seq":)" +
         std::to_string(seq) +
         R"(,"task_id":)" + std::to_string(1000 + seq % 500) +
         R"(,"event_type":"run","payload":{"role":"connector","content":"The runtime wrote a line of output here, a typical short answer fragment.","source":"deepseek-tui","runtime":"deepseek-tui","format":"text","display_kind":"assistant","visibility":"main","title":"Answer","raw_type":"message","connector_command_id":"cmd-)" +
         std::to_string(seq % 500) + R"("},"status":"running"})";
}

inline void build_journal(const journal::JournalPaths& p, std::size_t acked, std::size_t pending) {
  // Only this folder is created, so the other three paths must lie in it or in existing ones.
  std::filesystem::create_directories(p.events.parent_path());
  // Opening truncates earlier contents; the streams flush on return, so read the journal only
  // afterwards.
  std::ofstream events(p.events, std::ios::binary), acks(p.acks, std::ios::binary),
      cacks(p.command_acks, std::ios::binary), cackacks(p.command_ack_acks, std::ios::binary);
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < acked + pending; ++i) {
    std::string id = uuid_v4();
    events << event_line(id, ++seq) << '\n';
    if (i < acked) acks << id << '\n';
  }
  // Command acknowledgements: one per 10 events.
  for (std::size_t i = 0; i < acked / 10 + pending; ++i) {
    std::string id = uuid_v4();
    cacks << R"({"ack_id":")" << id << R"(","task_id":)" << 1000 + i % 500 << R"(,"connector_command_id":"cmd-)" << i % 500
          << R"(","status":"running","created_at":"2025-03-04T10:15:12.250+00:00"})" << '\n';
    // Integer division: 25 acked and 5 pending give seven records, the first two acknowledged.
    if (i < acked / 10) cackacks << id << '\n';
  }
}

}  // namespace tc
