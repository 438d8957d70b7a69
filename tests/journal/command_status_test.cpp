/*
 * Checks that asking a command journal for its statuses gives the same answer as parsing the whole
 * history. Histories written as text go to a temporary file, which is queried by path and, for the
 * latest status, also as records from read_jsonl. The list of commands still running is held
 * against a hand-written list and against whole_read_left_in, a plain reference reader. Further
 * tests move one line across a 64 KiB boundary and ask about a file that does not exist.
 */
#include "journal/command_status.h"

#include <gtest/gtest.h>

#include <map>

#include "common/json.h"
#include "journal/journal.h"
#include "support/harness.h"

namespace tc::journal {
namespace {

using test::TempDir;
using test::write_file;

// What the whole history, parsed, says: the commands whose latest counted
// line has `status`, in the order they first appear.
std::vector<CommandStatus> whole_read_left_in(const std::filesystem::path& path, const std::string& status) {
  auto records = read_jsonl(path);
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::int64_t, std::string>> last;
  for (const auto& record : records.value()) {
    auto id = json_string_at(record, "connector_command_id");
    auto s = json_string_at(record, "status");
    auto task = record.contains("task_id") ? json_i64(record["task_id"]) : std::nullopt;
    // A line counts only when id, status and task id are all there; otherwise it leaves the
    // command's earlier entry as it was, so completed followed by a null status stays completed.
    if (!id || !s || !task) continue;
    // The place in the order comes from the first counted line but the values from the last: a
    // with task 1, then b, then a with task 9 gives a first, with task 9.
    if (!last.count(*id)) order.push_back(*id);
    last[*id] = {*task, *s};
  }
  std::vector<CommandStatus> out;
  for (const auto& id : order)
    if (last[id].second == status) out.push_back({id, last[id].first, status});
  return out;
}

std::string line(const std::string& id, std::int64_t task, const std::string& status) {
  return dump_compact(Json{{"connector_command_id", id}, {"task_id", task}, {"status", status}, {"at", "t"}}) + "\n";
}

TEST(CommandStatus, AnswersAsTheWholeParsedHistory) {
  const std::string long_line = R"({"connector_command_id":"c-long","task_id":1,"pad":")" + std::string(200000, 'p') +
                                R"(","status":"completed"})" "\n";
  // latest holds the expected answer per id, nullopt where no status is to be found. running needs
  // a usable task id as well, so an id can be running in latest and absent there: the line with
  // task_id "2" gives d a status but no entry.
  struct Case {
    const char* name;
    std::string history;
    std::map<std::string, std::optional<std::string>> latest;
    std::vector<CommandStatus> running;
  } cases[] = {
      {"statuses in turn, one without a text status", line("c", 1, "running") + line("c", 1, "completed") +
           R"({"connector_command_id":"c","task_id":1,"status":null})" "\n" + line("d", 2, "running"),
       {{"c", "completed"}, {"d", "running"}, {"x", std::nullopt}, {"", std::nullopt}},
       {{"d", 2, "running"}}},
      {"an id spelt with escapes, or as part of a longer one",
       R"({"connector_command_id":"c\u002d1","task_id":1,"status":"running"})" "\n" +
           line("c-10", 2, "completed") + R"({"connector_command_id":"c\/2","task_id":3,"status":"running"})" "\n",
       {{"c-1", "running"}, {"c-10", "completed"}, {"c/2", "running"}, {"c-", std::nullopt}},
       {{"c-1", 1, "running"}, {"c/2", 3, "running"}}},
      {"a repeated name: the last one counts",
       R"({"connector_command_id":"a","connector_command_id":"b","task_id":1,"task_id":"x","status":"running"})" "\n"
       R"({"connector_command_id":"b","task_id":4,"status":"completed","status":"running"})" "\n",
       {{"a", std::nullopt}, {"b", "running"}},
       {{"b", 4, "running"}}},
      {"bad lines lose only themselves", line("c", 1, "running") +
           "{\"connector_command_id\":\"c\",\"task_id\":1,\"status\":\"done\xff\"}\n" +
           R"({"connector_command_id":"c","task_id":1,"status":"x"})" + std::string(1, '\0') + "\n" +
           R"({"connector_command_id":"c","task_id":1,"status":"completed"}{"x":1})" "\n" +
           R"({"connector_command_id":"c","task_id":1,"status":"completed")" "\n" +
           R"({"connector_command_id":"c","task_id":1,"status":"completed","p":)" + std::string(600, '[') +
           std::string(600, ']') + "}\n" + R"(["connector_command_id","c","status","completed"])" "\n",
       {{"c", "running"}},
       {{"c", 1, "running"}}},
      {"task ids that do not count for the closing", line("c", -5, "running") +
           R"({"connector_command_id":"d","task_id":"2","status":"running"})" "\n" +
           R"({"connector_command_id":"e","task_id":9223372036854775808,"status":"running"})" "\n" +
           R"({"connector_command_id":"f","task_id":2.0,"status":"running"})" "\n" + line("c", -5, "failed") +
           line("c", -5, "running"),
       {{"c", "running"}, {"d", "running"}, {"e", "running"}, {"f", "running"}},
       {{"c", -5, "running"}}},
      {"the order of first appearance, not of the latest line",
       line("a", 1, "running") + line("b", 2, "running") + line("a", 1, "failed") + line("c", 3, "running") +
           line("a", 9, "running"),
       {{"a", "running"}},
       {{"a", 9, "running"}, {"b", 2, "running"}, {"c", 3, "running"}}},
      {"CRLF, a line longer than a read, and a last line without line feed",
       "\r\n" + line("c", 1, "running") + long_line + "\r\n" +
           R"({"connector_command_id":"c","task_id":1,"status":"completed"})" "\r\n" +
           R"({"connector_command_id":"d","task_id":2,"status":"running"})",
       {{"c", "completed"}, {"c-long", "completed"}, {"d", "running"}},
       {{"d", 2, "running"}}},
      {"zeros in the middle of a line", line("c", 1, "running") + std::string(300000, '\0') + "\n" +
           line("c", 1, "completed") + R"({"connector_command_id":"c",)" + std::string(200000, '\0') +
           R"("task_id":1,"status":"running"})" "\n",
       {{"c", "completed"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "commands.jsonl";
    write_file(path, c.history);
    auto records = read_jsonl(path).value();
    for (const auto& [id, expected] : c.latest) {
      EXPECT_EQ(latest_command_status(path, id), expected) << id;
      EXPECT_EQ(latest_command_status(records, id), expected) << id;
    }
    auto left = commands_left_in(path, "running");
    ASSERT_TRUE(left) << left.error().full();
    EXPECT_EQ(*left, c.running);
    EXPECT_EQ(*left, whole_read_left_in(path, "running"));
  }
}

// Wherever the file's reads cut it, the line that names the command is found.
TEST(CommandStatus, ALineAcrossTheEndOfARead) {
  const std::string target = line("cmd-cut", 3, "completed");
  // before is how many bytes of the target lie ahead of the 64 KiB boundary: 0 starts it right on
  // the boundary, size() - 1 leaves only its line feed for the other side, size() ends it there.
  for (std::size_t before : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{20}, target.size() - 2,
                             target.size() - 1, target.size()}) {
    // Records fill the space until at most 100 bytes are left, then one line of spaces makes the
    // length exact. A filler record has 73 bytes, so at least 28 bytes stay free and the
    // subtraction below cannot wrap. With before = 5 the filler is 65531 bytes long.
    std::string filler;
    while (filler.size() < 64 * 1024 - before - 100) filler += line("other", 1, "running");
    filler += std::string(64 * 1024 - before - filler.size() - 1, ' ') + "\n";
    TempDir dir;
    write_file(dir / "commands.jsonl", filler + target + line("other", 1, "completed"));
    EXPECT_EQ(latest_command_status(dir / "commands.jsonl", "cmd-cut"), "completed") << before;
    // other has records on both sides of the target and only the one behind it says completed, so
    // an answer from the first part alone would be running.
    EXPECT_EQ(latest_command_status(dir / "commands.jsonl", "other"), "completed") << before;
  }
}

TEST(CommandStatus, AMissingFileHasNoCommands) {
  TempDir dir;
  EXPECT_EQ(latest_command_status(dir / "none.jsonl", "c"), std::nullopt);
  auto left = commands_left_in(dir / "none.jsonl", "running");
  // No file means no commands: a success with an empty list, not an error.
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace tc::journal
