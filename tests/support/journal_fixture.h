// A connection's journal in a temporary folder, records put in it as the
// connector writes them, and the writer queue's messages. Header only: it is
// for the test programs that link the journal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "journal/journal.h"
#include "server/link.h"
#include "support/harness.h"

namespace tc::test {

struct JournalFixture {
  TempDir dir;
  journal::JournalPaths paths = journal::journal_paths(dir / "reliability");
  server::LinkEnds ends = server::make_connector_link();

  void event(const std::string& id, std::int64_t task, const std::string& command = "c") {
    Json e = Json::object();
    e["type"] = "task.event";
    e["event_id"] = id;
    e["run_id"] = "r";
    e["seq"] = 1;
    e["task_id"] = task;
    e["event_type"] = "run";
    e["payload"] = Json{{"connector_command_id", command}};
    e["status"] = "running";
    ASSERT_TRUE(journal::append_json_line(paths.events, e));
  }
  void ack(const std::string& id, std::int64_t task, const std::string& command, const char* reason = nullptr) {
    Json a = Json::object();
    a["ack_id"] = id;
    a["task_id"] = task;
    a["connector_command_id"] = command;
    a["status"] = "running";
    a["created_at"] = "2025-03-04T10:15:12+00:00";
    if (reason) a["reason"] = reason;
    ASSERT_TRUE(journal::append_json_line(paths.command_acks, a));
  }
  // The texts queued since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto& m : ends.receiver.drain()) out.push_back(m.json_text);
    return out;
  }
};

}  // namespace tc::test
