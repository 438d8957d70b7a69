// A connection's records over a temporary journal, and readers of what a
// task handler left in the journal and on the writer queue.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "journal/journal.h"
#include "server/link.h"
#include "support/harness.h"
#include "task/connector_state.h"

namespace tc::test {
using namespace tc::task;

struct TaskFixture {
  TempDir dir;
  std::filesystem::path config_path = dir / "config.json";
  journal::JournalPaths paths = journal::journal_paths(dir / "reliability");
  std::shared_ptr<ConnectorState> state = make_connector_state(paths, "run-1", 1);
  server::LinkEnds ends = server::make_connector_link();
  std::vector<Json> sent_so_far;

  // "status" of each "commands.jsonl" line, in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    auto records = journal::read_jsonl(paths.commands).value_or(std::vector<Json>{});
    for (const auto& r : records) out.push_back(r["status"]);
    return out;
  }
  // "status" or "status/reason" of each journaled acknowledgement.
  std::vector<std::string> acks() const {
    std::vector<std::string> out;
    auto records = journal::read_jsonl(paths.command_acks).value_or(std::vector<Json>{});
    for (const auto& r : records)
      out.push_back(r["status"].get<std::string>() +
                    (r.contains("reason") ? "/" + r["reason"].get<std::string>() : std::string()));
    return out;
  }
  std::vector<Json> events() const { return journal::read_jsonl(paths.events).value_or(std::vector<Json>{}); }
  // Messages queued so far (kept across calls), those of one type.
  std::vector<Json> sent(const std::string& type) {
    for (auto& m : ends.receiver.drain()) sent_so_far.push_back(*parse_json(m.json_text));
    std::vector<Json> out;
    for (const auto& m : sent_so_far)
      if (m["type"] == type) out.push_back(m);
    return out;
  }
  // Whether nothing at all was written to the journal folder.
  bool journal_untouched() const { return !std::filesystem::exists(dir / "reliability"); }
};

}  // namespace tc::test
